#include "vorn-revision/commit/node_walk.hpp"

#include <fmt/format.h>

#include <optional>

#include "facilities/runtime/spawn.hpp"
#include "facilities/runtime/task_set.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/util/task_failure.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;
namespace rt = facilities::runtime;
namespace nf = node_flags;

namespace {

constexpr std::string_view kBlockContext = "Failed deserializing state block";
// Folders walked in place nest on one stack up to this depth; the next level moves to a fresh
// thread, so a deep chain without free permits cannot run the stack out.
constexpr int kInlineDepth = 64;

using Result = std::expected<void, StateError>;

bool bad_name(std::string_view name) {
  return name.empty() || name == "." || name == ".." ||
         name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
}

Result walk(WalkContext ctx, int depth);

Result walk_in_place(WalkContext ctx, int depth) {
  if (depth < kInlineDepth) return walk(std::move(ctx), depth + 1);
  auto task = rt::spawn(rt::blocking_pool(),
                        [c = std::move(ctx)]() mutable { return walk(std::move(c), 0); });
  auto joined = task.join();
  if (!joined)
    return std::unexpected(task_failure<StateError>(joined.error(), "Recursion task failed"));
  return std::move(*joined);
}

Result walk(WalkContext ctx, int depth) {
  const Repository& repository = *ctx.repository;
  const RevisionState& state = *ctx.state;
  auto block = get_node_block(state, repository, node_block_index(ctx.node));
  if (!block)
    return std::unexpected(error_with_context<StateError>(std::move(block.error()), kBlockContext));
  const StateNode self = read_node_record(**block, node_slot(ctx.node));
  if (self.flags & nf::Staged) append_delta_entry(ctx.delta, ctx.node, self.flags);
  auto cursor = ChildCursor::first(state, repository, ctx.node, self);
  if (!cursor)
    return std::unexpected(
        error_with_context<StateError>(std::move(cursor.error()), kBlockContext));

  rt::TaskSet<Result> tasks;
  std::optional<StateError> loop_error;
  bool counted = false;
  for (;;) {
    auto next = cursor->next();
    if (!next) {
      loop_error = error_with_context<StateError>(std::move(next.error()), kBlockContext);
      break;
    }
    if (!*next) break;
    const std::uint32_t id = (*next)->id;
    const StateNode child = (*next)->node;
    if ((child.flags & nf::Staged) == 0) continue;
    auto name = resolve_node_name(state, repository, id);
    if (!name) {
      loop_error = error_with_context<StateError>(std::move(name.error()), kBlockContext);
      break;
    }
    // A merged name like ".." or "a/b" would commit a file outside this folder.
    if (bad_name(*name)) {
      loop_error =
          StateError::make(es::kinds::InvalidPath{std::string(ctx.path.join_strings(*name).first)});
      break;
    }
    const SharedPath child_path = ctx.path.join(*name);
    const std::filesystem::path child_file = ctx.file / *name;
    const bool is_file = (child.flags & nf::File) != 0;
    const bool is_link = (child.flags & nf::Link) != 0;

    if ((child.flags & nf::StagedDelete) == nf::StagedDelete) {
      if (!is_file && !is_link) {
        tasks.spawn([repository = ctx.repository, state = ctx.state, delta = ctx.delta,
                     discards = ctx.discards, counters = ctx.discard_counts, id]() -> Result {
          // Everything below a deleted folder leaves the tree with it: recorded with its own
          // flags it would read as changed, and the next commit's weave would give its freed
          // (perhaps reused) slot history.
          DeltaRecorder record = [delta](std::uint32_t n, std::uint16_t f) {
            append_delta_entry(delta, n, static_cast<std::uint16_t>(f | nf::StagedDelete));
          };
          return discard_staged_delete_children(repository, state, record, discards, counters, id);
        });
        counted = true;
      }
      ctx.deletions->write()->push_back(id);
      (is_file && !is_link ? ctx.counts->file_total : ctx.counts->directory_total).fetch_add(1);
      continue;
    }
    if (!is_file && !is_link) {
      WalkContext sub = ctx;
      sub.file = child_file;
      sub.path = child_path;
      sub.node = id;
      if (auto permit = ctx.permits->try_acquire(1)) {
        tasks.spawn([sub = std::move(sub), p = std::move(*permit)]() mutable -> Result {
          auto done = walk(std::move(sub), 0);
          { auto released = std::move(p); }
          return done;
        });
      } else if (auto done = walk_in_place(std::move(sub), depth); !done) {
        loop_error = std::move(done.error());
        break;
      }
      continue;
    }
    if (is_link) {
      if (base::log_level_enabled(base::kLogInfo)) {
        base::vorn_log(base::kLogInfo, "vorn_revision::commit",
                       fmt::format("Before committing link node, parent node {} address {}",
                                   ctx.node, es::address_to_text(node_address(self))));
      }
      tasks.spawn([ctx, id, child_file, child_path]() -> Result {
        if (!ctx.commit_link)
          return std::unexpected(StateError::from_message("link commit not available"));
        return ctx.commit_link(ctx, id, child_file, child_path);
      });
      continue;
    }
    ctx.counts->files_queued.fetch_add(1);
    ctx.counts->bytes_total.fetch_add(child.size);
    ctx.counts->file_total.fetch_add(1);
    if (!ctx.queue || !ctx.queue->send(WriteRequest{child_file, child_path, id})) {
      loop_error = StateError::from_message("Recursion task failed");
      break;
    }
    counted = true;
  }

  std::optional<StateError> task_error;
  std::optional<rt::JoinError> abnormal;
  while (auto joined = tasks.join_next()) {
    if (!*joined) {
      abnormal = std::move(joined->error());
    } else if (!**joined) {
      task_error = std::move((*joined)->error());
    }
  }
  if (loop_error) return std::unexpected(std::move(*loop_error));
  if (task_error) return std::unexpected(std::move(*task_error));
  if (abnormal)
    return std::unexpected(task_failure<StateError>(*abnormal, "Recursion task failed"));
  if (counted) {
    ctx.counts->directory_count.fetch_add(1);
    ctx.counts->directory_total.fetch_add(1);
  }
  return {};
}

}  // namespace

Result commit_node_walk(WalkContext ctx) { return walk(std::move(ctx), 0); }

Result commit_walk_task(WalkContext ctx) {
  auto counts = ctx.counts;
  Result done = commit_node_walk(std::move(ctx));
  counts->discovery_complete.store(true);
  emit_context_event("revisionCommitProgress",
                     commit_progress_payload(commit_progress_snapshot(counts)));
  return done;
}

}  // namespace vorn::revision
