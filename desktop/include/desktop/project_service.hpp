#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <qm2-core/projects.hpp>
#include <qm2-git/command.hpp>
#include <qm2-operations/sign_in_hooks.hpp>
#include <qm2-vcs/arena_tree.hpp>
#include <qm2-vcs/project_watcher.hpp>
#include <qm2-vcs/prompt_broker.hpp>
#include <qm2-vcs/service_records.hpp>
#include <qm2-vcs/snapshot_codec.hpp>

namespace qm2::git_service {
class GitService;
}
namespace qm2::vorn_service {
class VornProjectService;
}

namespace desktop {

// The records and the broker both services share.
using ChangesRecord = qm2::vcs::ChangesRecord;
using TreeNode = qm2::vcs::TreeNode;
using PromptBroker = qm2::vcs::PromptBroker;

// A service's cached state items, copied out of the service: their exact encoded size and
// their encoding (appended to `out`), so the snapshot buffer is sized once.
class SnapshotItems {
 public:
  virtual ~SnapshotItems() = default;
  virtual std::size_t encoded_size() const = 0;
  // The error is the encoder's text.
  virtual std::expected<void, std::string> encode(std::vector<std::uint8_t>& out) const = 0;
};

// A service's items copied into a snapshot box: sized once when made; `encode` appends the
// same bytes (or repeats the size pass's error).
template <class Items>
class EncodedSnapshotItems final : public SnapshotItems {
 public:
  explicit EncodedSnapshotItems(Items items) : items_(std::move(items)) {
    auto size = qm2::vcs::encoded_size(items_);
    if (size)
      size_ = *size;
    else
      failure_ = std::move(size.error());
  }
  const Items& items() const { return items_; }
  std::size_t encoded_size() const override { return size_; }
  std::expected<void, std::string> encode(std::vector<std::uint8_t>& out) const override {
    if (failure_) return std::unexpected(*failure_);
    std::string bytes;
    bytes.reserve(size_);
    qm2::vcs::SnapshotSink sink(bytes);
    if (auto written = write_record(sink, items_); !written)
      return std::unexpected(std::move(written.error()));
    out.insert(out.end(), bytes.begin(), bytes.end());
    return {};
  }

 private:
  Items items_;
  std::size_t size_ = 0;
  std::optional<std::string> failure_;  // the size pass's error, repeated by encode
};

// What the desktop asks of a project's service; the Git and the Vorn service answer alike.
// Every call takes the service's own locks; none waits on the caller's.
class ServiceAccess {
 public:
  virtual ~ServiceAccess() = default;

  // A copy of the cached working-copy changes, or none when nothing is cached.
  virtual std::optional<ChangesRecord> cached_changes() = 0;
  // Fills the changes cache: the status query and its store (Git), the change load (Vorn).
  // The error is the service error's display text.
  virtual std::expected<void, std::string> load_changes() = 0;

  virtual bool tree_loaded() = 0;
  virtual std::expected<void, std::string> load_tree() = 0;
  // Whether the last tree load that ended failed and none runs now. Never waits.
  virtual bool tree_load_failed() { return false; }
  // Whether the listing-override slot holds a value; a slot a writer holds counts as empty.
  // Never waits.
  virtual bool override_present() = 0;
  // The entries directly below `folder` of the working-tree model, marked with the cached
  // changes, or with an empty changes record when `without_changes` is set or none are
  // cached. Holds the model's read lock, then the changes' read lock, and releases them in
  // the reverse order. None when the model is absent.
  virtual std::optional<std::vector<TreeNode>> list_loaded_folder(std::string_view folder,
                                                                  bool without_changes) = 0;
  // Calls `visit` with the working-tree model and the cached changes (empty ones when
  // `without_changes` is set, none are cached, or another branch is viewed), holding the
  // model's read lock and then the changes' read lock for the whole visit, so nothing is copied
  // that the caller does not keep. False when the model is absent or the service has no trees.
  using TreeVisit =
      std::function<void(const qm2::vcs::ArenaTree& model, const qm2::vcs::ChangesView& changes)>;
  virtual bool visit_loaded_trees(bool without_changes, const TreeVisit& visit) {
    (void)without_changes, (void)visit;
    return false;
  }

  // The cached state items, each copied under its own lock; items not loaded are absent.
  virtual std::shared_ptr<const SnapshotItems> snapshot_items() = 0;
  // Whether the service's state came from the project's snapshot file. Takes no lock.
  virtual bool snapshot_loaded() const = 0;

  // The project's prompt broker, when it has one.
  virtual const PromptBroker* prompts() const = 0;
};

// The per-project services of the two kinds. Their own commands reach them through these.
class GitServiceAccess : public ServiceAccess {
 public:
  // The Git service itself, for the Git commands' own work; none behind a test's fake.
  virtual std::shared_ptr<qm2::git_service::GitService> git_service() const { return nullptr; }
};
class VornServiceAccess : public ServiceAccess {
 public:
  // The Vorn service itself, for the Vorn commands' own work; none behind a test's fake.
  virtual std::shared_ptr<qm2::vorn_service::VornProjectService> vorn_service() const {
    return nullptr;
  }
  // The signal a completed sign-in gives, waking one task of the service that waits for it;
  // none behind a test's fake.
  virtual std::shared_ptr<qm2::operations::SignInNotifier> sign_in_notice() const {
    return nullptr;
  }
};

using ProjectKind = qm2::core::VcsType;

// The service of one open project: its kind and the per-project service object of that kind.
struct ProjectService {
  ProjectKind kind = ProjectKind::Git;
  std::shared_ptr<GitServiceAccess> git;    // the Git service, for a Git project
  std::shared_ptr<VornServiceAccess> vorn;  // the Vorn service, for a Vorn project
  std::string project_text;                 // names the project in messages
  // The project's working folder (its root), and for a Git project the context its git
  // commands run with; the terminal starts there with the same git settings.
  std::filesystem::path root;
  std::shared_ptr<const qm2::git::GitContext> git_context;
  // A Vorn project's environment, where its identity is kept; none until the Vorn project
  // service provides one (settings then push no identity to it).
  std::shared_ptr<qm2::operations::VornEnvironment> vorn_environment;
  // The open project's file watcher, when one runs.
  std::shared_ptr<qm2::vcs::ProjectWatcher> watcher;

  // The service of the project's kind, or null.
  ServiceAccess* service() const;
};

std::expected<std::shared_ptr<GitServiceAccess>, std::string> require_git_service(
    const ProjectService& p);
std::expected<std::shared_ptr<VornServiceAccess>, std::string> require_vorn_service(
    const ProjectService& p);

// The working-copy changes, loaded first when none are cached.
std::expected<ChangesRecord, std::string> project_changes(const ProjectService& p);

// The working-tree entries of one folder (project-relative), the model loaded first when it
// is not.
std::expected<std::vector<TreeNode>, std::string> folder_entries(const ProjectService& p,
                                                                 std::string_view folder);
// Visits the project's model and changes, the model loaded first when it is not; the error is
// the load's text, or "tree not loaded" ("vorn tree not loaded") when there is still none.
std::expected<void, std::string> visit_project_trees(const ProjectService& p,
                                                     const ServiceAccess::TreeVisit& visit);

struct GitStateSnapshot {
  static constexpr std::uint32_t kVersion = 20;
  std::uint64_t saved_at = 0;  // whole seconds since 1970, 0 for an earlier clock
  std::shared_ptr<const SnapshotItems> items;
};
struct VornStateSnapshot {
  static constexpr std::uint32_t kVersion = 18;
  std::shared_ptr<const SnapshotItems> items;
};
using ServiceSnapshot = std::variant<GitStateSnapshot, VornStateSnapshot>;

// Whole seconds since 1970-01-01 UTC, 0 before it.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point now);

// Copies the service's cached state. `now` stamps a Git snapshot. A project without a
// service gives a snapshot without items.
ServiceSnapshot capture_snapshot(
    const ProjectService& p,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The whole snapshot file: u32 version (little-endian), for Git the u64 saved-at time, then
// the items.
std::expected<std::vector<std::uint8_t>, std::string> encode_snapshot(const ServiceSnapshot& s);

// Replaces `path` with `bytes` through a temporary file in the same folder and a rename, so a
// failed write never leaves a half-written snapshot (creates missing folders).
std::expected<void, std::string> write_snapshot_file(const std::filesystem::path& path,
                                                     std::span<const std::uint8_t> bytes);

// Writes the snapshot file at `path`, its folders created first. The file is replaced whole
// through a temporary file and a rename, so a failed write leaves the old snapshot.
std::expected<void, std::string> write_snapshot(const ServiceSnapshot& s,
                                                const std::filesystem::path& path);

}  // namespace desktop
