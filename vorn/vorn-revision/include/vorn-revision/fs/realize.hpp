#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "facilities/runtime/channel.hpp"
#include "facilities/runtime/clock.hpp"
#include "facilities/runtime/join_error.hpp"
#include "vorn-base/retry_backoff.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/fs/filesystem_provider.hpp"
#include "vorn-revision/node/node_block.hpp"
#include "vorn-revision/state/sink/change_sink.hpp"

namespace vorn::revision {

using RealizeResult = std::expected<void, error_set::RealizeError>;

// The counters of one realization, in the order of the "revisionSyncProgress" event.
struct RealizeProgress {
  std::atomic<std::uint64_t> file_update{0};
  std::atomic<std::uint64_t> file_update_total{0};
  std::atomic<std::uint64_t> file_delete{0};
  std::atomic<std::uint64_t> file_delete_total{0};
  std::atomic<std::uint64_t> file_automerge{0};
  std::atomic<std::uint64_t> file_conflict{0};
  std::atomic<std::uint64_t> bytes_update{0};
  std::atomic<std::uint64_t> bytes_update_total{0};
  std::atomic<bool> discovery_complete{false};

  // The event's payload with the current values.
  std::string event_payload() const;
};
void emit_realize_progress(const RealizeProgress& progress);

// The event code of an action: 1 Add, 2 Delete, 3 Move, 4 Copy, 0 otherwise.
std::uint32_t sync_event_action(ChangeAction action);
void emit_sync_file_event(std::string_view path, std::uint64_t size, ChangeAction action,
                          bool is_file);

struct RealizeContext;

// The back-off between attempts to remove a file or link: 2 ms doubling to 500 ms, 10
// retries, jitter 0.1.
inline base::RetryBackoff delete_retry_policy() { return {2, 500, 0, 10, 0.1f}; }

// What realization needs of link filling and of recording realized changes in a staged
// state; those live beside the link and staging code, which installs its implementation
// with set_default_realize_staging. Until then the default refuses both ("... is not
// available"), so a realization never silently leaves a link empty or a change unrecorded.
class RealizeStaging {
 public:
  virtual ~RealizeStaging() = default;
  // Fills an added link's folder from its linked repository.
  virtual RealizeResult realize_link(const RealizeContext& context, const StateNode& node,
                                     const NodeChange& change) = 0;
  // Records one realized change in the context's staged state.
  virtual RealizeResult stage_change(const RealizeContext& context, const StateNode& node,
                                     const NodeChange& change) = 0;
};
std::shared_ptr<RealizeStaging> default_realize_staging();
void set_default_realize_staging(std::shared_ptr<RealizeStaging> staging);

// Where a realization waits between removal attempts and what draws its jitter.
struct RealizeTiming {
  facilities::runtime::SleepClock* retry_clock = nullptr;   // null: the system clock
  facilities::runtime::SleepClock* ticker_clock = nullptr;  // null: the system clock
  std::function<std::uint32_t()> jitter_draw;               // null: a random draw
};

// Shared by the worker, its file tasks and the driver of one realization.
struct RealizeContext {
  std::shared_ptr<FilesystemOperation> provider;
  SharedState staged_state;  // null: nothing is recorded
  SharedRepository repository;
  std::shared_ptr<RealizeProgress> progress;
  bool skip_working_tree_writes = false;
  bool mark_merged = false;
  std::shared_ptr<RealizeStaging> staging;  // null: default_realize_staging()
  RealizeTiming timing;
  // Bounds; the defaults are the library's, tests lower them.
  std::size_t channel_capacity = 200'000;
  std::size_t max_file_tasks = 10'000;
  // Counts what the bounds let through (for tests and benchmarks).
  std::shared_ptr<std::atomic<std::size_t>> peak_file_tasks =
      std::make_shared<std::atomic<std::size_t>>(0);
};

// One item of the realize channel: the incoming node and its change.
struct RealizeMessage {
  StateNode node;
  NodeChange change;
};

// Removes the deleted paths (deepest first, a file retried on the back-off, a folder that
// still holds entries kept), stages parent folders of added paths, then writes every other
// change through the feeder and the worker; progress every 100 ms and once at the end.
RealizeResult realize_state_changes(const RealizeContext& context,
                                    std::shared_ptr<const std::vector<NodeChange>> changes);

// The feeder: loads each non-delete change's incoming node and sends it on.
RealizeResult feed_realize_changes(const RealizeContext& context,
                                   const std::vector<NodeChange>& changes,
                                   facilities::runtime::Sender<RealizeMessage> sender);
// The worker: realizes the messages in order, file writes as parallel tasks.
RealizeResult realize_recursive_driver(const RealizeContext& context,
                                       facilities::runtime::Receiver<RealizeMessage> receiver);
// Writes one file of a change (parent folder, content, read back, counted, time queued).
std::expected<LocalFileInfo, error_set::RealizeError> realize_file(
    const RealizeContext& context, const StateNode& node, const SharedPath& path,
    const SharedRepository& repository);
// Writes file node `node` to the absolute path `target` (missing folders above it made, unless
// `make_parent` is false: the caller made them; the content through the provider, read back,
// one file and its bytes counted in `progress`).
// A failed write reads "Failed to sync file {shown}".
std::expected<LocalFileInfo, error_set::RealizeError> realize_file_at(
    const FilesystemOperation& provider, const StateNode& node, const std::filesystem::path& target,
    const Repository& repository, RealizeProgress& progress, std::string_view shown,
    bool make_parent = true);
// realize_file without queueing the modification time.
std::expected<LocalFileInfo, error_set::RealizeError> realize_file_plain(
    const RealizeContext& context, const StateNode& node, const SharedPath& path,
    const SharedRepository& repository);

// A task's own result, or "Recursion task failed" for a task that did not complete.
error_set::RealizeError recursion_task_failed(
    const facilities::runtime::JoinError& join,
    std::source_location site = std::source_location::current());

// Removes the link list record of (`link_id`, `node`) from the state's list; LinkNotFound
// when there is none.
std::expected<void, error_set::StateError> remove_link_registry_entry(
    const RevisionState& state, const Repository& repository,
    const std::array<std::uint8_t, 16>& link_id, std::uint32_t node);

}  // namespace vorn::revision
