// The checkout's walk over a revision state: one worker per node block that the walk touches,
// each loading its block once and taking, one after the other, every item whose node lies in
// it; files go over one bounded channel to a single writer that runs the file writes under
// growing permits. Links start walks of their own that share the channel and the writer.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "facilities/json/lossy_dump.hpp"
#include "facilities/runtime/channel.hpp"
#include "facilities/runtime/sharded_map.hpp"
#include "facilities/runtime/spawn.hpp"
#include "facilities/runtime/task_set.hpp"
#include "facilities/text/hex.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "tree_walk_errors.hpp"
#include "vorn-base/call_context.hpp"
#include "vorn-base/log.hpp"
#include "vorn-base/runtime.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/clone/clone_tree.hpp"
#include "vorn-revision/commit/content_writer.hpp"
#include "vorn-revision/dependency/dependency_blob.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/immutable/remote_session.hpp"
#include "vorn-revision/nametable/name_table.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/progress_reporting.hpp"
#include "vorn-revision/state/scan/scan.hpp"
#include "vorn-revision/util/path/path_utils.hpp"
#include "vorn-storage/chunker.hpp"
#include "vorn-storage/fragment_prefetch.hpp"

namespace vorn::revision {

namespace es = error_set;
namespace fs = std::filesystem;
namespace rt = facilities::runtime;
using es::RealizeError;

namespace {

using tree_walk::failure;
using tree_walk::Void;
using tree_walk::wrap;
constexpr std::string_view kWalkTarget = tree_walk::kLogTarget;

constexpr std::size_t kBlockQueueItems = 100;
constexpr std::size_t kFileJobs = 200'000;
constexpr std::size_t kFirstFilePermits = 100;
constexpr std::size_t kMostFilePermits = 10'000;
// The content of small files is asked for ahead of their writes, the next ones in the order
// the writes run: each write otherwise waited a whole round trip to the remote for its one
// fragment, with one request in flight for each worker. Bounded in count and bytes.
constexpr std::size_t kPrefetchFetches = 64;
constexpr std::uint64_t kPrefetchBytes = 16ull << 20;
constexpr std::uint64_t kPrefetchFileBytes = storage::kChunkMax;
constexpr const char* kBlockUnreadable = "Failed to deserialize revision state node block";
constexpr const char* kBadHierarchy = "Invalid node hierarchy in clone walk";

// One file for the writer.
struct FileJob {
  SharedRepository repository;
  StateNode node;
  fs::path absolute;
  SharedPath path;  // its repository path
};

// What a root-file checkout's dependency items share.
struct DependencyContext {
  std::vector<std::string> tags;
  std::uint32_t depth_limit = 0;
  bool recursive = false;

  bool visit(std::uint32_t node) {
    std::lock_guard lock(mu);
    return visited.insert(node).second;
  }
  std::size_t count() const {
    std::lock_guard lock(mu);
    return visited.size();
  }
  mutable std::mutex mu;
  std::unordered_set<std::uint32_t> visited;
};

// One unit of work: the rest of a folder's child chain from `node` (chain item), or one
// dependency target (dependency item).
struct WalkItem {
  SharedPath path;  // chain: the folder below the walk's top; dependency: the target
  std::shared_ptr<DependencyContext> dependency;
  WalkCheckState cycle;
  std::uint32_t node = kNoNode;
  std::uint32_t expected_parent = kNoNode;
  std::uint32_t depth = 0;
  bool follow = false;
  bool any_kept = false;
};

// What every walk of one checkout shares. Every task of the walks counts itself here, so the
// checkout ends only once none of them still holds its handles.
struct Checkout {
  fs::path folder;    // the walk's top folder
  SharedPath prefix;  // the top folder's repository path
  std::shared_ptr<FilesystemOperation> operation;
  std::shared_ptr<CloneCounters> counters;
  bool dry_run = false;
  std::atomic<bool> stopped{false};  // the first error of any walk or of the writer
  rt::CancellationToken cancel;      // the call's: a cancel stops the walks and the writer

  void task_started() {
    std::lock_guard lock(mu);
    ++live;
  }
  void task_ended() {
    std::lock_guard lock(mu);
    if (--live == 0) idle.notify_all();
  }
  void wait_tasks() {
    std::unique_lock lock(mu);
    idle.wait(lock, [&] { return live == 0; });
  }
  std::mutex mu;
  std::condition_variable idle;
  std::size_t live = 0;
};

struct BlockWorker {
  std::mutex mu;
  std::deque<WalkItem> queue;  // at most kBlockQueueItems
  std::deque<WalkItem> spill;  // what a full queue could not take
  bool scheduled = false;      // a task runs (or will run) this block's items
  NodeBlockHandle block;
};

class CloneWalk : public std::enable_shared_from_this<CloneWalk> {
 public:
  CloneWalk(std::shared_ptr<Checkout> checkout, SharedRepository repository, SharedState state,
            rt::Sender<FileJob> files)
      : checkout_(std::move(checkout)),
        repository_(std::move(repository)),
        state_(std::move(state)),
        files_(std::move(files)) {}

  // Called once with the walk's outcome when it ends or fails (a link's parent walk hears
  // of it so). Set before the first dispatch.
  std::function<void(Void)> on_done;

  // The dispatcher's own hold: the walk does not end while its caller still dispatches.
  void hold() { pending_.fetch_add(1); }

  bool failed() const {
    return failed_.load() || checkout_->stopped.load() || checkout_->cancel.is_cancelled();
  }

  void dispatch(WalkItem item) {
    if (failed()) return;
    pending_.fetch_add(1);
    const std::uint32_t index = node_block_index(item.node);
    std::optional<std::shared_ptr<BlockWorker>> worker = workers_.get(index);
    if (!worker) {
      workers_.update(index, [&](std::optional<std::shared_ptr<BlockWorker>>& slot) {
        if (!slot) slot = std::make_shared<BlockWorker>();
        worker = *slot;
      });
    }
    bool start = false;
    {
      std::lock_guard lock((*worker)->mu);
      if ((*worker)->queue.size() < kBlockQueueItems) {
        (*worker)->queue.push_back(std::move(item));
      } else {
        (*worker)->spill.push_back(std::move(item));
      }
      start = !std::exchange((*worker)->scheduled, true);
    }
    if (start) run_later(*worker, index);
  }

  void finish_item() {
    if (pending_.fetch_sub(1) == 1) end({});
  }

  // The first error ends the walk; later ones are dropped.
  void record_error(RealizeError error) {
    if (failed_.exchange(true)) return;
    checkout_->stopped.store(true);
    end(std::unexpected(std::move(error)));
  }

  // Blocks until the walk ends or fails; the first error. For a walk without on_done, once.
  Void wait() {
    std::unique_lock lock(done_mu_);
    done_cv_.wait(lock, [&] { return done_.has_value(); });
    return std::move(*done_);
  }

  const std::shared_ptr<Checkout>& checkout() const { return checkout_; }

 private:
  void end(Void outcome) {
    if (ended_.exchange(true)) return;
    workers_.clear();
    std::function<void(Void)> done = std::move(on_done);
    if (done) {
      done(std::move(outcome));
      return;
    }
    {
      std::lock_guard lock(done_mu_);
      done_.emplace(std::move(outcome));
    }
    done_cv_.notify_all();
  }

  void run_later(std::shared_ptr<BlockWorker> worker, std::uint32_t index) {
    checkout_->task_started();
    rt::spawn(rt::blocking_pool(), [self = shared_from_this(), worker = std::move(worker), index] {
      // The task runs whatever the cancel (its items must finish), with the call's cancel
      // reaching the reads it waits on.
      rt::TaskTokenScope cancel(self->checkout_->cancel);
      self->run_block(*worker, index);
      self->checkout_->task_ended();
    }).detach();
  }

  // The block's items until its queue is empty; the thread goes back then, and the next
  // dispatch to the block starts a task again.
  void run_block(BlockWorker& worker, std::uint32_t index) {
    if (!worker.block) {
      // The names are read when the first one is needed, after the records' checks.
      auto block = ensure_state_block_loaded(*state_, *repository_, index);
      if (!block) {
        record_error(failure(kBlockUnreadable));
        return;
      }
      worker.block = std::move(*block);
    }
    for (;;) {
      WalkItem item;
      {
        std::lock_guard lock(worker.mu);
        if (worker.queue.empty() && !worker.spill.empty()) {
          while (!worker.spill.empty() && worker.queue.size() < kBlockQueueItems) {
            worker.queue.push_back(std::move(worker.spill.front()));
            worker.spill.pop_front();
          }
        }
        if (worker.queue.empty()) {
          worker.scheduled = false;
          return;
        }
        item = std::move(worker.queue.front());
        worker.queue.pop_front();
      }
      if (failed()) {
        finish_item();
        continue;
      }
      Void processed = item.dependency ? dependency_item(*worker.block, std::move(item))
                                       : chain_item(*worker.block, index, std::move(item));
      if (!processed) {
        record_error(std::move(processed.error()));
        return;
      }
    }
  }

  fs::path absolute(const SharedPath& path) const {
    return path.empty() ? checkout_->folder : checkout_->folder / std::string(path.display());
  }
  SharedPath repository_path(const SharedPath& path) const {
    return checkout_->prefix.empty() ? path : checkout_->prefix.join(std::string(path.display()));
  }

  Void send_file(const SharedPath& path, const StateNode& node) {
    CloneCounters& counters = *checkout_->counters;
    counters.file_count.fetch_add(1);
    counters.bytes_total.fetch_add(node.size);
    if (!files_.send(FileJob{repository_, node, absolute(path), repository_path(path)})) {
      return std::unexpected(failure("Recursion task failed"));
    }
    return {};
  }

  Void make_directory(const SharedPath& path) {
    const fs::path at = absolute(path);
    CloneFolderSet& folders = checkout_->counters->link_directories;
    if (auto made =
            ensure_known_folder(*checkout_->operation, folders, at, &checkout_->counters->writes);
        !made) {
      return std::unexpected(
          wrap(std::move(made.error()), fmt::format("Failed to create directory {}", at.string())));
    }
    return {};
  }

  Void chain_item(const NodeBlock& block, std::uint32_t index, WalkItem item) {
    std::uint32_t n = item.node;
    for (;;) {
      const StateNode node = read_node_record(block, node_slot(n));
      if (auto step = check_walk_step(node.parent, n, item.expected_parent, item.cycle); !step) {
        return std::unexpected(wrap(std::move(step.error()), kBadHierarchy));
      }
      if (!block.names_loaded()) {
        if (auto names = load_block_names(*repository_, block); !names) {
          return std::unexpected(wrap(std::move(names.error()), kBlockUnreadable));
        }
      }
      std::string name;
      {
        auto guard = block.read();
        auto read = block_node_name(*guard, node_slot(n));
        if (!read) {
          return std::unexpected(wrap(std::move(read.error()), "Failed to deserialize node name"));
        }
        name = std::string(*read);
      }
      if (name.empty()) return std::unexpected(failure("Failed to deserialize node name"));
      const bool at_top = item.path.empty() && checkout_->prefix.empty();
      if (!is_valid_node_name(name, at_top)) {
        return std::unexpected(
            failure(fmt::format("Invalid node name in clone walk: {:?} below {:?}", name,
                                std::string(item.path.display()))));
      }
      const SharedPath child = item.path.join(name);
      const SharedPath in_repository = repository_path(child);
      if (in_repository.display().size() > kMaxClonePathBytes) {
        return std::unexpected(wrap(es::StateError::make(es::kinds::InvalidNodeHierarchy{
                                        n, item.expected_parent, node.parent}),
                                    kBadHierarchy));
      }
      const bool is_folder = !(node.flags & (node_flags::File | node_flags::Link));
      if (!check_path_not_ignored(repository_->filters.get(), in_repository, is_folder,
                                  kScanViewFilter)) {
        item.any_kept = true;
        if (node.flags & node_flags::File) {
          if (auto sent = send_file(child, node); !sent) return sent;
        } else if (node.flags & node_flags::Link) {
          if (!failed()) start_link(child, node);
        } else {
          if (checkout_->dry_run && base::log_level_enabled(base::kLogWarn)) {
            base::vorn_log(base::kLogWarn, kWalkTarget,
                           facilities::text::path_to_utf8_lossy(absolute(child)));
          }
          if (ends_chain(node.child)) {
            if (!checkout_->dry_run) {
              if (auto made = make_directory(child); !made) return made;
            }
          } else {
            WalkItem below;
            below.path = child;
            below.node = node.child;
            below.expected_parent = n;
            below.cycle = WalkCheckState::for_parent(n);
            dispatch(std::move(below));
          }
        }
      }
      if (ends_chain(node.sibling)) break;
      if (node_block_index(node.sibling) == index) {
        n = node.sibling;
        continue;
      }
      WalkItem rest = std::move(item);
      rest.node = node.sibling;
      dispatch(std::move(rest));
      finish_item();
      return {};
    }
    // A folder whose children the view all leaves out is still a folder of the tree.
    if (!item.any_kept && !repository_path(item.path).empty() && !checkout_->dry_run) {
      if (auto made = make_directory(item.path); !made) return made;
    }
    finish_item();
    return {};
  }

  // The target's path as the state spells it, refused when any of its names could lead out
  // of the working tree.
  std::optional<SharedPath> dependency_path(std::uint32_t node) const {
    auto text = resolve_node_path(*state_, *repository_, node);
    if (!text || text->empty() || text->size() > kMaxClonePathBytes ||
        !is_valid_repository_path(*text)) {
      return std::nullopt;
    }
    return SharedPath::from_str(*text);
  }

  Void dependency_item(const NodeBlock& block, WalkItem item) {
    DependencyContext& context = *item.dependency;
    const StateNode node = read_node_record(block, node_slot(item.node));
    const bool is_folder = !(node.flags & (node_flags::File | node_flags::Link));
    const bool excluded = check_path_not_ignored(
        repository_->filters.get(), repository_path(item.path), is_folder, kScanViewFilter);
    // Only files are written; an excluded target, a folder or a link still leads on.
    if (!excluded && (node.flags & node_flags::File) && !node.is_link()) {
      if (auto sent = send_file(item.path, node); !sent) return sent;
    }
    if (item.follow && (context.depth_limit == 0 || item.depth < context.depth_limit)) {
      // A list that cannot be read counts as no list.
      auto entries = load_file_dependencies(*state_, *repository_, item.node);
      if (entries) {
        for (const DependencyEntry& entry : *entries) {
          if (!dependency_entry_has_tag(entry, context.tags)) continue;
          if (!context.visit(entry.node)) continue;
          auto target = dependency_path(entry.node);
          if (!target) continue;
          emit_context_event("dependencyResolveItem",
                             facilities::json::dump_lossy(
                                 nlohmann::json{{"source", std::string(item.path.display())},
                                                {"target", std::string(target->display())},
                                                {"tags", entry.tags}}));
          if (auto made = make_parent(*target); !made) {
            return std::unexpected(wrap(std::move(made.error()), "Creating parent directory"));
          }
          WalkItem next;
          next.path = *target;
          next.dependency = item.dependency;
          next.node = entry.node;
          next.expected_parent = kNoNode;
          next.cycle = WalkCheckState::for_parent(kNoNode);
          next.depth = item.depth + 1;
          next.follow = context.recursive;
          dispatch(std::move(next));
        }
      }
    }
    finish_item();
    return {};
  }

 public:
  // The folder that holds `path`, made when missing.
  Void make_parent(const SharedPath& path) {
    const std::string_view text = path.display();
    const std::size_t slash = text.rfind('/');
    if (slash == std::string_view::npos) return {};
    return ensure_known_folder(*checkout_->operation, checkout_->counters->link_directories,
                               absolute(SharedPath::from_str(text.substr(0, slash))),
                               &checkout_->counters->writes);
  }

  const SharedState& state() const { return state_; }
  const SharedRepository& repository() const { return repository_; }

 private:
  // A link: its repository and pinned state walked below the link's folder by a walk of its
  // own, whose end finishes this item. A linked repository the call cannot reach is left out.
  void start_link(const SharedPath& path, const StateNode& link) {
    pending_.fetch_add(1);
    checkout_->task_started();
    rt::spawn(rt::blocking_pool(), [self = shared_from_this(), path, link] {
      rt::TaskTokenScope cancel(self->checkout_->cancel);
      self->resolve_link(path, link);
      self->checkout_->task_ended();
    }).detach();
  }

  void resolve_link(const SharedPath& path, const StateNode& link) {
    const LinkTarget target = LinkTarget::of(link);
    if (base::log_level_enabled(base::kLogInfo)) {
      base::vorn_log(base::kLogInfo, kWalkTarget,
                     fmt::format("Resolve link {} node {}",
                                 facilities::text::hex_encode(target.repository), target.node));
    }
    Void started = [&]() -> Void {
      const SharedRepository linked = linked_repository_handle(*repository_, target.repository);
      if (!linked->connection || !linked->connection->connection()) return {};
      if (!open_immutable_remote_session(call_session_key(), *linked)) {
        if (base::log_level_enabled(base::kLogInfo)) {
          base::vorn_log(base::kLogInfo, kWalkTarget,
                         "Failed connecting to link remote storage, assume no access rights");
        }
        return {};
      }
      auto state = es::with_context<RealizeError>(
          read_state_data(state_content_address(target.state_address), *linked),
          "Failed to load revision state");
      if (!state) return std::unexpected(std::move(state.error()));
      if (base::log_level_enabled(base::kLogWarn)) {
        base::vorn_log(
            base::kLogWarn, kWalkTarget,
            fmt::format("Clone link {} in {}", facilities::text::hex_encode(target.repository),
                        facilities::text::path_to_utf8_lossy(absolute(path))));
      }
      if (auto made = make_directory(path); !made) return made;
      auto mounted = es::with_context<RealizeError>(load_state_node(**state, *linked, target.node),
                                                    kBlockUnreadable);
      if (!mounted) return std::unexpected(std::move(mounted.error()));
      if (ends_chain(mounted->child)) return {};
      auto walk = std::make_shared<CloneWalk>(checkout_, linked, *state, files_);
      walk->on_done = [self = shared_from_this()](Void outcome) {
        if (!outcome) self->record_error(std::move(outcome.error()));
        self->finish_item();
      };
      walk->hold();
      WalkItem root;
      root.path = path;
      root.node = mounted->child;
      root.expected_parent = target.node;
      root.cycle = WalkCheckState::for_parent(target.node);
      walk->dispatch(std::move(root));
      walk->finish_item();  // the linked walk's end finishes this item
      return std::unexpected(RealizeError::from_string(""));
    }();
    if (!started && started.error().to_string().empty()) return;  // the linked walk goes on
    if (!started) record_error(std::move(started.error()));
    finish_item();
  }

  std::shared_ptr<Checkout> checkout_;
  SharedRepository repository_;
  SharedState state_;
  rt::Sender<FileJob> files_;
  rt::ShardedMap<std::uint32_t, std::shared_ptr<BlockWorker>> workers_;
  std::atomic<std::uint64_t> pending_{0};
  std::atomic<bool> failed_{false};
  std::atomic<bool> ended_{false};
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  std::optional<Void> done_;
};

bool call_forces_clone() {
  auto ctx = current_execution_context();
  return ctx && ctx->globals.force != 0;
}

// Whether a file's content is asked for ahead: a small file read from the store (a link's
// text is read otherwise, an empty file not at all).
bool prefetched_ahead(const StateNode& node) {
  return !node.is_symlink() && node.size > 0 && node.size <= kPrefetchFileBytes;
}

// The read context of each repository the jobs come from (the linked ones have their own
// partitions and remotes), made once.
class PrefetchContexts {
 public:
  const storage::ReadContext& of(const SharedRepository& repository) {
    if (repository != last_) {
      context_ = state_read_context(*repository, state_block_read_options(*repository));
      last_ = repository;
    }
    return context_;
  }

 private:
  SharedRepository last_;
  storage::ReadContext context_;
};

// The clone's file writer: one task per file job under the tracker's permits, which grow with
// the jobs waiting (to what is queued plus 101, at most 10,000 and half the open-file limit)
// and never shrink. The first failure, or the call's cancel, stops the walks; the jobs after
// it are taken and dropped so no walk waits on a full channel; every started task is waited
// for.
Void clone_file_writer(rt::Receiver<FileJob> jobs, Checkout& checkout, FileMtimeQueue& records) {
  CloneCounters& counters = *checkout.counters;
  const bool force = call_forces_clone();
  const std::size_t most = std::min<std::size_t>(
      kMostFilePermits, std::max<std::uint64_t>(kFirstFilePermits, commit_open_file_cap()));
  rt::TaskSet<Void> tasks(base::main_runtime_handle().workers());
  // A cancel reaches the downloads the file tasks wait on, not only the loop between files.
  tasks.cancel_with(checkout.cancel);
  std::optional<RealizeError> first;
  auto take = [&](std::expected<Void, rt::JoinError> done) {
    if (!done) {
      if (!first) first = recursion_task_failed(done.error());
    } else if (!*done && !first) {
      first = std::move(done->error());
    }
    if (first) checkout.stopped.store(true);
  };
  std::size_t limit = counters.file_permits.available_permits();
  // A dry run reads no content.
  std::shared_ptr<storage::FragmentPrefetch> prefetch;
  if (!checkout.dry_run) {
    prefetch = std::make_shared<storage::FragmentPrefetch>(kPrefetchFetches, kPrefetchBytes,
                                                           checkout.cancel);
    checkout.operation->set_prefetch(prefetch);
  }
  PrefetchContexts contexts;
  for (;;) {
    auto job = jobs.recv();
    if (!job) break;
    if (!first && checkout.cancel.is_cancelled()) {
      first = failure(std::string(kCallCancelledText));
      checkout.stopped.store(true);
    }
    if (first || checkout.stopped.load()) continue;
    const std::size_t target = std::clamp<std::size_t>(jobs.size() + 101, kFirstFilePermits, most);
    if (target > limit) {
      counters.file_permits.add_permits(target - limit);
      limit = target;
    }
    auto permit = counters.file_permits.acquire();
    if (!permit) {
      first = failure("file_inflight semaphore closed unexpectedly");
      checkout.stopped.store(true);
      continue;
    }
    const bool ahead = prefetch && prefetched_ahead(job->node);
    if (ahead)
      prefetch->queue(contexts.of(job->repository), node_address(job->node), job->node.size);
    tasks.spawn([&checkout, &records, force, ahead, prefetch, job = std::move(*job),
                 permit = std::move(*permit)]() mutable -> Void {
      CloneCounters& counters = *checkout.counters;
      auto held = std::move(permit);
      counters.files_started.fetch_add(1);
      counters.file_inflight.fetch_add(1);
      Void out = write_clone_file(*checkout.operation, job.repository, job.node, job.absolute,
                                  job.path, counters, records, force);
      // A file kept as it stood, or failed before its read, leaves its fragment unread.
      if (ahead) prefetch->forget(job.repository->partition(), node_address(job.node));
      counters.file_inflight.fetch_sub(1);
      return out;
    });
    while (auto finished = tasks.try_join_next()) take(std::move(*finished));
  }
  while (auto finished = tasks.join_next()) take(std::move(*finished));
  if (prefetch) {
    prefetch->close();
    checkout.operation->set_prefetch(nullptr);
  }
  if (first) return std::unexpected(std::move(*first));
  return {};
}

// Runs one checkout: `dispatch` hands the walk its first items; then the walk and the writer
// run to their end, and every task of the walks has ended before it returns. The walk's error
// comes first, then the writer's. Once the walk has ended (the writer may still write) the
// discovery is complete and reported, then `finished` runs.
Void run_checkout(const LinkTreeRequest& request, CloneCounters& counters, FileMtimeQueue& records,
                  bool clear_stale_temps, const std::function<Void(CloneWalk&)>& dispatch,
                  const std::function<void()>& finished = {}) {
  auto checkout = std::make_shared<Checkout>();
  checkout->folder = request.folder;
  checkout->prefix = request.path;
  checkout->operation = request.operation;
  // The tracker outlives every task: the checkout waits for them all before it returns.
  checkout->counters = std::shared_ptr<CloneCounters>(&counters, [](CloneCounters*) {});
  auto ctx = current_execution_context();
  checkout->dry_run = ctx && ctx->globals.dry_run != 0;
  checkout->cancel = call_cancel_token();
  counters.link_directories.root = request.folder;
  counters.link_directories.clear_stale_temps = clear_stale_temps;

  auto [sender, receiver] = rt::bounded_channel<FileJob>(kFileJobs);
  auto walk =
      std::make_shared<CloneWalk>(checkout, request.linked, request.state, std::move(sender));
  struct Outcome {
    std::mutex mu;
    std::optional<Void> walked;
  };
  auto outcome = std::make_shared<Outcome>();
  // When the walk has ended nothing more is sent: the writer takes what is queued and ends.
  walk->on_done = [outcome, finished, counters = checkout->counters, jobs = receiver](Void walked) {
    counters->discovery_complete.store(true);
    emit_context_event("repositoryCloneProgress",
                       clone_progress_payload(clone_progress_snapshot(*counters)));
    if (finished) finished();
    {
      std::lock_guard lock(outcome->mu);
      outcome->walked.emplace(std::move(walked));
    }
    jobs.close();
  };
  walk->hold();
  Void dispatched = dispatch(*walk);
  if (!dispatched) checkout->stopped.store(true);  // nothing of it was dispatched
  walk->finish_item();
  walk.reset();

  Void written = clone_file_writer(std::move(receiver), *checkout, records);
  checkout->wait_tasks();
  if (!dispatched) return dispatched;
  Void walked = [&]() -> Void {
    std::lock_guard lock(outcome->mu);
    if (!outcome->walked) return std::unexpected(failure("Recursion task failed"));
    return std::move(*outcome->walked);
  }();
  if (!walked) {
    if (ctx) ctx->error_seen.store(true);
    return walked;
  }
  if (!written) {
    if (ctx) ctx->error_seen.store(true);
    return written;
  }
  return {};
}

}  // namespace

Void write_clone_tree(const LinkTreeRequest& request, CloneCounters& counters,
                      FileMtimeQueue& records, bool clear_stale_temps) {
  const FilesystemOperation& operation = *request.operation;
  if (auto made = ensure_clone_folder(operation, request.folder, request.folder.string()); !made) {
    return made;
  }
  auto start = es::with_context<RealizeError>(
      load_state_node(*request.state, *request.linked, request.first_child), kBlockUnreadable);
  if (!start) return std::unexpected(std::move(start.error()));
  return run_checkout(request, counters, records, clear_stale_temps, [&](CloneWalk& walk) -> Void {
    if (ends_chain(start->child)) return {};
    WalkItem root;
    root.node = start->child;
    root.expected_parent = request.first_child;
    root.cycle = WalkCheckState::for_parent(request.first_child);
    walk.dispatch(std::move(root));
    return {};
  });
}

Void write_clone_root_files(const LinkTreeRequest& request, const CloneRootFiles& roots,
                            CloneCounters& counters, FileMtimeQueue& records,
                            bool clear_stale_temps) {
  const RevisionState& state = *request.state;
  const Repository& repository = *request.linked;
  emit_context_event(
      "dependencyResolveBegin",
      facilities::json::dump_lossy(nlohmann::json{{"rootCount", roots.paths.size()}}));
  auto context = std::make_shared<DependencyContext>();
  context->tags = roots.tags;
  context->depth_limit = roots.depth_limit;
  context->recursive = roots.recursive;
  bool all_dispatched = false;
  // Sent once the walk has ended, so its count is every node the roots reached.
  auto resolved = [&] {
    if (!all_dispatched) return;
    emit_context_event(
        "dependencyResolveEnd",
        facilities::json::dump_lossy(nlohmann::json{{"resolvedCount", context->count()}}));
  };
  return run_checkout(
      request, counters, records, clear_stale_temps,
      [&](CloneWalk& walk) -> Void {
        // Every root is checked before any is dispatched: a bad one writes nothing.
        std::vector<std::pair<std::uint32_t, SharedPath>> found_roots;
        for (const std::string& root : roots.paths) {
          if (!is_valid_repository_path(root)) {
            return std::unexpected(failure(fmt::format("Invalid path: {}", root)));
          }
          auto found = resolve_state_path(root, state, repository);
          if (!found) {
            return std::unexpected(
                wrap(std::move(found.error()), fmt::format("Root file not found: {}", root)));
          }
          // A node of a linked state is not a node of this one.
          if (found->node == 0 || found->node == kNoNode || found->state != state_address(state)) {
            return std::unexpected(failure(fmt::format("Root file not found: {}", root)));
          }
          auto text = resolve_node_path(state, repository, found->node);
          if (!text || text->empty() || text->size() > kMaxClonePathBytes ||
              !is_valid_repository_path(*text)) {
            return std::unexpected(failure(fmt::format("Root file not found: {}", root)));
          }
          const SharedPath path = SharedPath::from_str(*text);
          if (auto made = walk.make_parent(path); !made) {
            return std::unexpected(
                wrap(std::move(made.error()), "Failed to root path parent directory"));
          }
          found_roots.emplace_back(found->node, path);
        }
        // Every root is marked before any is walked: a root another root's list reaches is
        // still walked as a root (depth 0, no item of its own), whichever task runs first.
        std::erase_if(found_roots, [&](const auto& root) {
          // A root named twice (or in two spellings) is written once.
          return !context->visit(root.first);
        });
        for (auto& [node, path] : found_roots) {
          WalkItem item;
          item.path = path;
          item.dependency = context;
          item.node = node;
          item.expected_parent = kNoNode;
          item.cycle = WalkCheckState::for_parent(kNoNode);
          item.follow = true;
          walk.dispatch(std::move(item));
        }
        all_dispatched = true;
        return {};
      },
      resolved);
}

}  // namespace vorn::revision
