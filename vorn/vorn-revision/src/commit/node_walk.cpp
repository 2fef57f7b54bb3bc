/*
 * Walks the staged nodes under a starting node with jobs on a shared queue. Each staged child is
 * sorted by its flags: deletions are listed for later, folders are queued as further visits, links
 * go to a callback and files to a writer queue. Each folder has a join object that ends when its
 * own loop and its queued children have ended, then passes one outcome to its parent, until the
 * root's lands in the caller's result. Delta entries and counts are gathered through handles
 * shared by all jobs. commit_walk_task runs the same walk and reports progress afterwards, on
 * failure too.
 */
#include "vorn-revision/commit/node_walk.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>

#include "facilities/runtime/walk_queue.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/util/task_failure.hpp"
#include "vorn-revision/util/tree_walk.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;
namespace rt = facilities::runtime;
namespace nf = node_flags;

namespace {

constexpr std::string_view kBlockContext = "Failed deserializing state block";

using Result = std::expected<void, StateError>;

// The length 3 is given because the set contains a zero byte; without it the view would stop there
// and a name with a NUL would pass.
bool bad_name(std::string_view name) {
  return name.empty() || name == "." || name == ".." ||
         name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
}

// A folder of the walk once its children are queued: their errors and its counts wait here
// until the last of them ended.
struct Folder final : rt::WalkJoin {
  Folder(std::shared_ptr<rt::WalkJoin> parent, std::shared_ptr<CommitCounters> counts, Result* out)
      : rt::WalkJoin(std::move(parent)), counts(std::move(counts)), out(out) {}

  // Children may end at the same time, hence the lock; a success never clears an earlier failure.
  void child_ended(Result done) {
    if (done) return;
    std::lock_guard lock(mu);
    task_error = std::move(done.error());
  }

  // Runs after the last child ended, so the errors are read without the lock. The folder's own
  // error wins over a child's, and a failed folder is not counted.
  void finish() override {
    Result done;
    if (loop_error) {
      done = std::unexpected(std::move(*loop_error));
    } else if (task_error) {
      done = std::unexpected(std::move(*task_error));
    } else if (counted) {
      counts->directory_count.fetch_add(1);
      counts->directory_total.fetch_add(1);
    }
    if (auto* up = static_cast<Folder*>(parent())) {
      up->child_ended(std::move(done));
    } else {
      *out = std::move(done);
    }
  }

  std::shared_ptr<CommitCounters> counts;
  Result* out;  // the root's: where the walk's outcome goes
  std::mutex mu;
  std::optional<StateError> loop_error;  // set by the visit alone
  std::optional<StateError> task_error;  // the most recent child failure
  // Set for a deleted subfolder or a file sent to the writer; visited subfolders and links do not
  // set it.
  bool counted = false;
};

void visit(rt::WalkQueue& queue, const WalkContext& ctx, const std::shared_ptr<Folder>& self);

// Queues a child's job; its outcome goes to `self` when it ends.
void queue_child(rt::WalkQueue& queue, const std::shared_ptr<Folder>& self,
                 std::function<Result()> job) {
  // Announced before the push, since the job may end before the push returns and would then be one
  // more than expected.
  self->expect();
  queue.push([self, job = std::move(job)](rt::WalkQueue&) {
    // The outcome is stored before the end is signalled, as that may run finish().
    self->child_ended(job());
    rt::WalkJoin::end(self);
  });
}

// The folder's own part: its delta entry, then each staged child queued, listed or sent on.
std::optional<StateError> visit_children(rt::WalkQueue& queue, const WalkContext& ctx,
                                         const std::shared_ptr<Folder>& self) {
  const Repository& repository = *ctx.repository;
  const RevisionState& state = *ctx.state;
  auto block = get_node_block(state, repository, node_block_index(ctx.node));
  if (!block) return error_with_context<StateError>(std::move(block.error()), kBlockContext);
  const StateNode node = read_node_record(**block, node_slot(ctx.node));
  // Only the starting node can be unstaged here, as unstaged children are skipped below with all
  // their descendants.
  if (node.flags & nf::Staged) append_delta_entry(ctx.delta, ctx.node, node.flags);
  auto cursor = ChildCursor::first(state, repository, ctx.node, node);
  if (!cursor) return error_with_context<StateError>(std::move(cursor.error()), kBlockContext);

  for (;;) {
    auto next = cursor->next();
    if (!next) return error_with_context<StateError>(std::move(next.error()), kBlockContext);
    if (!*next) return std::nullopt;
    const std::uint32_t id = (*next)->id;
    const StateNode child = (*next)->node;
    if ((child.flags & nf::Staged) == 0) continue;
    auto name = resolve_node_name(state, repository, id);
    if (!name) return error_with_context<StateError>(std::move(name.error()), kBlockContext);
    // A merged name like ".." or "a/b" would commit a file outside this folder.
    if (bad_name(*name)) {
      return StateError::make(
          es::kinds::InvalidPath{std::string(ctx.path.join_strings(*name).first)});
    }
    const SharedPath child_path = ctx.path.join(*name);
    const std::filesystem::path child_file = ctx.file / *name;
    const bool is_file = (child.flags & nf::File) != 0;
    const bool is_link = (child.flags & nf::Link) != 0;

    // Tested first, so that a deleted folder is not visited and a deleted file or link is not
    // committed.
    if ((child.flags & nf::StagedDelete) == nf::StagedDelete) {
      if (!is_file && !is_link) {
        queue_child(queue, self,
                    [repository = ctx.repository, state = ctx.state, delta = ctx.delta,
                     discards = ctx.discards, counters = ctx.discard_counts, id]() -> Result {
                      // Everything below a deleted folder leaves the tree with it: recorded with
                      // its own flags it would read as changed, and the next commit's weave would
                      // give its freed (perhaps reused) slot history.
                      DeltaRecorder record = [delta](std::uint32_t n, std::uint16_t f) {
                        append_delta_entry(delta, n,
                                           static_cast<std::uint16_t>(f | nf::StagedDelete));
                      };
                      return discard_staged_delete_children(repository, state, record, discards,
                                                            counters, id);
                    });
        self->counted = true;
      }
      // Only listed: freeing the node here would break the sibling chain under the cursor.
      ctx.deletions->write()->push_back(id);
      (is_file && !is_link ? ctx.counts->file_total : ctx.counts->directory_total).fetch_add(1);
      continue;
    }
    if (!is_file && !is_link) {
      WalkContext sub = ctx;
      sub.file = child_file;
      sub.path = child_path;
      sub.node = id;
      self->expect();
      queue.push([sub = std::move(sub), self](rt::WalkQueue& q) {
        // The new Folder reports to `self` in its own finish(), so this job does not end `self` as
        // the one in queue_child does.
        visit(q, sub, std::make_shared<Folder>(self, sub.counts, nullptr));
      });
      continue;
    }
    if (is_link) {
      if (base::log_level_enabled(base::kLogInfo)) {
        base::vorn_log(base::kLogInfo, "vorn_revision::commit",
                       fmt::format("Before committing link node, parent node {} address {}",
                                   ctx.node, es::address_to_text(node_address(node))));
      }
      queue_child(queue, self, [ctx, id, child_file, child_path]() -> Result {
        if (!ctx.commit_link)
          return std::unexpected(StateError::from_message("link commit not available"));
        return ctx.commit_link(ctx, id, child_file, child_path);
      });
      continue;
    }
    // Counted before the send, so the totals include the file by the time a writer gets it.
    ctx.counts->files_queued.fetch_add(1);
    ctx.counts->bytes_total.fetch_add(child.size);
    ctx.counts->file_total.fetch_add(1);
    if (!ctx.queue || !ctx.queue->send(WriteRequest{child_file, child_path, id}))
      return StateError::from_message("Recursion task failed");
    self->counted = true;
  }
}

void visit(rt::WalkQueue& queue, const WalkContext& ctx, const std::shared_ptr<Folder>& self) {
  // Stored before the end call, which may run finish() and read it.
  self->loop_error = visit_children(queue, ctx, self);
  rt::WalkJoin::end(self);
}

}  // namespace

// The root folder writes its outcome into `out` on this stack frame, so the walk has to be over
// before this returns. A failure of the walk itself is reported in place of `out`.
Result commit_node_walk(WalkContext ctx) {
  Result out;
  auto walked = run_tree_walk(ctx.permits.get(), kWalkPermits, [&](rt::WalkQueue& queue) {
    visit(queue, ctx, std::make_shared<Folder>(nullptr, ctx.counts, &out));
  });
  if (!walked)
    return std::unexpected(task_failure<StateError>(walked.error(), "Recursion task failed"));
  return out;
}

Result commit_walk_task(WalkContext ctx) {
  // Taken before ctx is moved into the walk, as the progress report below still needs it.
  auto counts = ctx.counts;
  Result done = commit_node_walk(std::move(ctx));
  counts->discovery_complete.store(true);
  emit_context_event("revisionCommitProgress",
                     commit_progress_payload(commit_progress_snapshot(counts)));
  return done;
}

}  // namespace vorn::revision
