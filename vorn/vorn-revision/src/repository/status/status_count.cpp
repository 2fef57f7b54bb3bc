// The status count: the path nodes are counted where they are found, and the folders below
// them are walked by a pool of workers over one shared queue.
#include <condition_variable>
#include <deque>
#include <mutex>

#include "../access_steps.hpp"
#include "facilities/runtime/task_set.hpp"
#include "status_parts.hpp"
#include "vorn-base/processor_count.hpp"
#include "vorn-base/runtime.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/filters.hpp"
#include "vorn-revision/node/node_tree.hpp"

namespace vorn::revision::status_detail {

namespace es = vorn::error_set;
namespace rt = facilities::runtime;

using namespace access_steps;

namespace {

// Zero stands for "no override", so it can't be used to ask for zero workers.
std::atomic<std::uint32_t> g_workers_override{0};

}  // namespace

}  // namespace vorn::revision::status_detail

namespace vorn::revision {

// An override is returned as it is, without the clamp. Otherwise the processor count is held to
// 1..128: 0 gives 1, 8 gives 8 and 256 gives 128.
std::uint32_t status_count_workers() {
  if (auto n = status_detail::g_workers_override.load()) return n;
  const std::uint64_t p = base::processor_count();
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(p, 1, 128));
}

// run_count_workers reads the number once before it spawns, so a change affects later counts and
// not one already running. Passing 0 goes back to the processor count.
void set_status_count_workers(std::uint32_t n) { status_detail::g_workers_override.store(n); }

}  // namespace vorn::revision

namespace vorn::revision::status_detail {

// The queue of folders still to be listed, shared by the status and its workers. Any
// first-in-first-out queue with the same guarantees serves; a lock-guarded one keeps the
// wake-up protocol plain.
class CountQueue {
 public:
  // The initializer reads the size while the items are still in the vector; the body then moves
  // them out.
  explicit CountQueue(std::vector<CountItem> items) : pending_(items.size()) {
    for (auto& i : items) queue_.push_back(std::move(i));
  }

  // The next folder, or nothing once no folder is queued or being listed.
  std::optional<CountItem> take() {
    // An empty queue alone does not end a worker, since a folder still being listed may yet push
    // more. The end is an empty queue with pending_ at 0, and both are checked again after each
    // wake-up.
    std::unique_lock lock(mu_);
    while (queue_.empty()) {
      if (pending_.load() == 0) {
        wake_.notify_all();
        return std::nullopt;
      }
      wake_.wait(lock);
    }
    CountItem item = std::move(queue_.front());
    queue_.pop_front();
    return item;
  }
  // New folders count as pending before the folder that found them is done.
  void push(std::vector<CountItem> items) {
    if (items.empty()) return;
    // Counting must come before queueing. If a folder were queued first, another worker could take
    // and finish it and bring pending_ to 0 while its finder is still at work, and waiting workers
    // would leave early.
    pending_.fetch_add(items.size());
    {
      std::lock_guard lock(mu_);
      for (auto& i : items) queue_.push_back(std::move(i));
    }
    wake_.notify_all();
  }
  void done_one() {
    // fetch_sub returns the value before the subtraction, so 1 means this was the last pending
    // folder.
    if (pending_.fetch_sub(1) == 1) {
      // The lock closes a gap: a worker that has just read a nonzero pending_ under mu_ but is not
      // yet waiting would otherwise miss this last wake-up and sleep on.
      std::lock_guard lock(mu_);
      wake_.notify_all();
    }
  }
  void add(std::uint64_t directories, std::uint64_t files) {
    directories_.fetch_add(directories);
    files_.fetch_add(files);
  }
  bool failed() const { return failed_.load(); }
  // The first failure is kept and later ones are dropped.
  void fail(es::RepositoryError e) {
    std::lock_guard lock(error_mu_);
    if (!error_) {
      error_ = std::move(e);
      failed_.store(true);
    }
  }
  std::optional<es::RepositoryError> take_error() {
    std::lock_guard lock(error_mu_);
    return std::move(error_);
  }
  std::uint64_t directories() const { return directories_.load(); }
  std::uint64_t files() const { return files_.load(); }

 private:
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<CountItem> queue_;
  // Folders queued plus folders being listed. With one folder in hand that yields two more, it
  // goes 1, 3, then 2 once done_one runs.
  std::atomic<std::uint64_t> pending_;
  std::atomic<std::uint64_t> directories_{0}, files_{0};
  std::atomic<bool> failed_{false};
  std::mutex error_mu_;
  std::optional<es::RepositoryError> error_;
};

namespace {

// Counts the children of one folder (a link's target counts in the same item); folders
// found go to `found`.
RepositoryResult<void> count_children(const CountItem& item, std::uint64_t& directories,
                                      std::uint64_t& files, std::vector<CountItem>& found,
                                      int link_depth) {
  auto children = wrap(list_child_nodes(*item.state, *item.repository, item.node),
                       "iterating revision tree children");
  if (!children) return std::unexpected(std::move(children.error()));
  for (std::uint32_t id : *children) {
    auto node =
        wrap(load_state_node(*item.state, *item.repository, id), "reading revision tree node");
    if (!node) return std::unexpected(std::move(node.error()));
    if (node->flags & node_flags::Discarded) continue;
    auto name =
        wrap(resolve_node_name(*item.state, *item.repository, id), "reading revision tree node");
    if (!name) return std::unexpected(std::move(name.error()));
    const SharedPath path = item.path.join(*name);
    const bool folder_like = !node->is_file();
    // The filters are those of the repository holding the item, so below a link the linked
    // repository's view applies, to the path as seen from the status. An excluded folder is never
    // queued, which leaves out everything under it.
    if (item.repository->filters && filter_excludes(item.repository->filters->view, path.display(),
                                                    path.lower(), folder_like)) {
      continue;
    }
    if (node->is_link()) {
      ++directories;
      if (link_depth >= kMaxLinkDepth) {
        return std::unexpected(es::traced_error_from_message<es::RepositoryError>(
            "resolving link target for count: links nested too deep"));
      }
      auto opened = wrap(open_link_state(item.repository, item.state, LinkTarget::of(*node)),
                         "resolving link target for count");
      if (!opened) return std::unexpected(std::move(opened.error()));
      // The item keeps the link's own path but takes the target's repository, state and node, so
      // children get paths below the link.
      CountItem linked{opened->repository, opened->state, path, node->child};
      if (auto c = count_children(linked, directories, files, found, link_depth + 1); !c) return c;
    } else if (node->is_directory()) {
      ++directories;
      found.push_back(CountItem{item.repository, item.state, path, id});
    } else {
      ++files;
    }
  }
  return {};
}

void count_worker(const std::shared_ptr<CountQueue>& queue) {
  while (auto item = queue->take()) {
    // After a failure the remaining folders are still taken and marked done, just not listed, so
    // the queue drains and every worker can return.
    if (!queue->failed()) {
      std::uint64_t directories = 0, files = 0;
      std::vector<CountItem> found;
      if (auto c = count_children(*item, directories, files, found, 0); !c) {
        queue->fail(std::move(c.error()));
      } else {
        // Totals are added only for a folder listed to its end; partial numbers from a failed
        // listing are dropped.
        queue->add(directories, files);
        queue->push(std::move(found));
      }
    }
    // Needed on every path, and only after the push: it gives up this folder's share of pending_,
    // which until then keeps the other workers from leaving.
    queue->done_one();
  }
}

}  // namespace

RepositoryResult<CountResult> count_status_path(const SharedRepository& repository,
                                                const SharedState& state, const SharedPath& path) {
  CountResult out;
  auto found = resolve_state_path(path.display(), *state, *repository);
  if (!found || found->node == 0 || found->node == kNoNode) return out;
  SharedRepository holder = repository;
  SharedState holding = state;
  // The path led through a link into another state or repository, so the node id has meaning only
  // there and that state is loaded first.
  if (found->state != state_address(*state) || found->repository_id != repository->repository_id) {
    holder = open_linked_repository(repository, found->repository_id);
    es::Address at;
    at.hash = found->state;
    auto linked = wrap(read_state_data(at, *holder), "resolving count path");
    if (!linked) return std::unexpected(std::move(linked.error()));
    holding = std::move(*linked);
  }
  auto node = wrap(load_state_node(*holding, *holder, found->node), "reading count path node");
  if (!node) return std::unexpected(std::move(node.error()));
  if (node->is_link()) {
    auto opened = wrap(open_link_state(holder, holding, LinkTarget::of(*node)),
                       "resolving count path link target");
    if (!opened) return std::unexpected(std::move(opened.error()));
    // The link itself counts as one folder; its target's children are left to the workers.
    out.directories = 1;
    out.pending = CountItem{opened->repository, opened->state, path, node->child};
  } else if (node->is_file()) {
    out.files = 1;
  } else {
    out.directories = 1;
    out.pending = CountItem{holder, holding, path, found->node};
  }
  return out;
}

RepositoryResult<std::pair<std::uint64_t, std::uint64_t>> run_count_workers(
    std::vector<CountItem> items) {
  if (items.empty()) return std::pair<std::uint64_t, std::uint64_t>{0, 0};
  auto queue = std::make_shared<CountQueue>(std::move(items));
  // Workers wait on each other through the queue: they run on the blocking pool, where a
  // waiting thread never holds up a fixed pool's work.
  rt::TaskSet<bool> workers(base::main_runtime_handle().blocking());
  const std::uint32_t n = status_count_workers();
  for (std::uint32_t i = 0; i < n; ++i) {
    // Each task holds its own reference to the queue.
    workers.spawn([queue]() {
      count_worker(queue);
      return true;
    });
  }
  std::optional<es::RepositoryError> first;
  // All workers are joined even after one fails, so the totals and the error below are read when
  // nobody changes them any more.
  while (auto joined = workers.join_next()) {
    if (!joined->has_value() && !first) {
      first = es::traced_error_from_message<es::RepositoryError>("Count worker task failed");
    }
  }
  if (first) return std::unexpected(std::move(*first));
  if (auto e = queue->take_error()) return std::unexpected(std::move(*e));
  return std::pair<std::uint64_t, std::uint64_t>{queue->directories(), queue->files()};
}

}  // namespace vorn::revision::status_detail
