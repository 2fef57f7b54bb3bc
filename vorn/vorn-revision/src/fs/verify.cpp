/*
 * Decides, before a change is written to the working tree, whether it may touch its path. A check
 * ends in one of three ways: the change is returned to be applied, dropped as an empty optional,
 * or refused with an error. The batch function cuts the change list into runs, checks them in
 * parallel tasks that share the counters and the provider, and returns the surviving changes
 * sorted. A check first compares the disk with the node the change comes from and, where that does
 * not settle it, with the incoming node or, for a folder to be deleted, through a diff of that
 * folder.
 */
#include "vorn-revision/fs/verify.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "facilities/text/hex.hpp"
#include "vorn-base/call_context.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/fs/filesystem_diff.hpp"
#include "vorn-revision/fs/realize.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/util/fs/symlink_node.hpp"
#include "vorn-revision/util/path/path_utils.hpp"
#include "vorn-storage/file_compare.hpp"
#include "vorn-storage/metadata_keys.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;
using es::RealizeError;

namespace {

constexpr std::string_view kTarget = "vorn_revision::fs::realize";

// The level is tested before formatting, so a disabled level builds no message. The arguments are
// still evaluated by the caller, including any hex_of call among them.
template <class... Args>
void log_at(std::uint32_t level, fmt::format_string<Args...> format, Args&&... args) {
  if (!base::log_level_enabled(level)) return;
  base::vorn_log(level, kTarget, fmt::format(format, std::forward<Args>(args)...));
}

// The default argument is evaluated where refuse is called, so the error carries the location of
// the refusing check and not of this helper.
RealizeError refuse(std::string message,
                    std::source_location site = std::source_location::current()) {
  // The line names the path; the error is the kind the caller branches on.
  base::vorn_log(base::kLogError, kTarget, message);
  return RealizeError::make(es::kinds::LocalModifications{}, site);
}

using Verdict = std::expected<std::optional<NodeChange>, RealizeError>;

// An empty optional inside a successful Verdict means "leave the local state alone": the change
// vanishes from the batch without failing it. The text is passed as an argument because
// fmt::format_string needs a constant known at compile time.
Verdict drop_with_warning(std::string_view format_text, const NodeChange& change) {
  log_at(base::kLogWarn, "{}{}", format_text, change.path.display());
  return std::optional<NodeChange>{};
}

// M stands for Keep, an entry that stays at its path, so Move is shown as V.
char action_letter(ChangeAction action) {
  switch (action) {
    case ChangeAction::Keep:
      return 'M';
    case ChangeAction::Add:
      return 'A';
    case ChangeAction::Delete:
      return 'D';
    case ChangeAction::Move:
      return 'V';
    case ChangeAction::Copy:
      return 'C';
    case ChangeAction::Graft:
      return 'G';
  }
  return '?';
}

// The pointer must lead to at least 32 readable bytes; the length is assumed, not checked.
std::string hex_of(const std::uint8_t* bytes) {
  return facilities::text::hex_encode(std::span<const std::uint8_t>(bytes, 32));
}

// Lets the delete of a folder through only if the diff finds no tracked entry with local edits
// below it. The folder is looked up in the base state first, and the node found may belong to a
// linked repository, so that repository and state are opened for the diff.
Verdict check_deleted_folder(const SharedRepository& repository,
                             const FilesystemOperation& provider, const SharedState& base_state,
                             const NodeChange& change, const VerifyOptions& options) {
  auto resolved = resolve_state_path(change.path.display(), *base_state, *repository);
  if (!resolved) return std::optional<NodeChange>(change);  // nothing tracked there
  LinkTarget target{resolved->node, resolved->repository_id, resolved->state};
  auto opened = open_link_state(repository, base_state, target);
  if (!opened) {
    return std::unexpected(RealizeError::from_string(
        fmt::format("Failed to deserialize state {}", hex_of(resolved->state.bytes.data()))));
  }
  NodeChangeState side{opened->repository, opened->state, {}, resolved->node, 0};
  auto entries = es::with_context<RealizeError>(
      es::with_context<es::StateError>(diff_filesystem_state(change.path, repository, change.from,
                                                             side, options.diff_options, &provider),
                                       "Failed to diff filesystem"),
      "Failed to calculate delta changes between file system and target state");
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::size_t counted = 0;
  for (const NodeChange& entry : *entries) {
    // The entry's path is its repository's (a linked one's below a link).
    auto absolute = working_tree_path(*entry.from.repository, entry.path);
    if (!absolute) return std::unexpected(es::convert<RealizeError>(std::move(absolute.error())));
    // Entries that the diff reports as added are not counted, so they do not block the delete by
    // themselves.
    if (entry.action == ChangeAction::Add) continue;
    auto info = provider.local_file_info(absolute->first);
    // An entry already gone from the disk agrees with the delete of its folder, so it is no local
    // edit to protect.
    if (entry.action == ChangeAction::Delete && (!info || !info->exists)) continue;
    // The heading is logged once, ahead of the first counted entry; the loop then goes on so that
    // the log names the other entries too.
    if (counted++ == 0) {
      base::vorn_log(base::kLogError, kTarget,
                     fmt::format("Deleted directory has modified files in file system: {}",
                                 change.path.display()));
    }
    auto node = load_state_node(*entry.from.state, *entry.from.repository, entry.from.node);
    const char letter = action_letter(entry.action);
    if (info && !info->is_dir) {
      // Stays all zero if hashing fails, so the log line then shows 64 zeros; the entry was
      // counted above either way.
      std::array<std::uint8_t, 32> hash{};
      storage::ReadContext read;
      read.use_remote = false;
      if (auto hashed = storage::hash_file(read, absolute->first, info->size, std::nullopt)) {
        std::memcpy(hash.data(), hashed->bytes.data(), 32);
      }
      log_at(base::kLogWarn, "  {} {} : size {} hash {} mtime {}", letter, entry.path.display(),
             info->size, hex_of(hash.data()), info->mtime);
    } else if (info) {
      log_at(base::kLogWarn, "  {} {}/", letter, entry.path.display());
    } else {
      log_at(base::kLogWarn, "  Failed to get local file info");
    }
    if (entry.from.has_valid_node()) {
      if (node) {
        log_at(base::kLogWarn, "  Revision state   : mode 0o{:o} size {} hash {}", node->mode,
               node->size, hex_of(node->address.data()));
      } else {
        log_at(base::kLogWarn, "  Revision state node block deserialize failed");
      }
    }
  }
  // Raised only after the loop, when the log holds the full list.
  if (counted > 0) return std::unexpected(RealizeError::make(es::kinds::LocalModifications{}));
  return std::optional<NodeChange>(change);
}

}  // namespace

// Only queues the pair of key and time; nothing is stored here. The key is built from the
// repository as well as the path, so callers must pass the repository the path belongs to.
void queue_file_mtime_record(FileMtimeQueue& queue, const Repository& repository,
                             std::string_view path, std::uint64_t mtime) {
  queue.push(FileMtimeRecord{file_mtime_key_of(repository, path), mtime});
}

// Settles one change in stages: a missing path, then a file that still matches the node it comes
// from, then deletes, then a clash of kinds, and last a comparison with the incoming content. The
// order matters, since the later stages rely on the entry existing and on the change having an
// incoming node, which is not loaded for a delete.
std::expected<std::optional<NodeChange>, RealizeError> realize_verify_local(
    const SharedRepository& repository, const FilesystemOperation& provider,
    const SharedState& base_state, VerifyCounters& counters, const NodeChange& change,
    const VerifyOptions& options) {
  // Local status.
  auto absolute = working_tree_path(*repository, change.path);
  if (!absolute) {
    return std::unexpected(RealizeError::with_context(
        std::move(absolute.error()), "Failed during internal filesystem operation"));
  }
  // A symbolic link is a file of the working tree (stored as its text), whatever it points
  // at: never a folder, never absent because it dangles.
  auto info = provider.entry_info(absolute->first);
  if (!info) return std::unexpected(fs_operation_error(std::move(info.error())));
  // What the change is let through on: a write of the path goes ahead only while it shows it.
  provider.note_checked(absolute->first, *info);
  // Undecided is kept when the change has no valid source node, when the disk entry or the node is
  // not a file, or when the file could not be read. It is handled like Yes below, except that it
  // is not counted as modified.
  enum class Modified { Yes, No, Undecided } modified = Modified::Undecided;
  if (info->exists && change.from.has_valid_node()) {
    auto node = load_state_node(*change.from.state, *change.from.repository, change.from.node);
    if (!node) {
      return std::unexpected(fs_operation_error(
          FilesystemError::with_context(std::move(node.error()), "Failed to find node")));
    }
    if (info->is_file && (node->flags & node_flags::File)) {
      // A sync's changes come from the very state it checks against: the addresses, each
      // behind the state's lock that every check thread takes, are compared only otherwise.
      const bool force = options.force_content_check ||
                         (change.from.state != base_state &&
                          state_address(*change.from.state) != state_address(*base_state));
      auto checked = provider.check_file_modification(
          info->mtime, info->size, *change.from.repository, *node, change.path, force);
      if (!checked) {
        return std::unexpected(RealizeError::with_context(
            std::move(checked.error()), "Failed during internal filesystem operation"));
      }
      switch (*checked) {
        case ModificationState::SizeChanged:
        case ModificationState::ContentChanged:
          modified = Modified::Yes;
          break;
        case ModificationState::Unchanged:
        case ModificationState::SameContent:
          modified = Modified::No;
          break;
        case ModificationState::Unreadable:
          // A file we could not read may hold edits: decide by the rules below, never as
          // unchanged.
          break;
      }
    }
  }

  // Decision.
  if (!info->exists) {
    // With nothing on disk there is no edit to overwrite. An Add still has to create the file, so
    // it passes even when local changes are kept; the other writing actions would bring back what
    // was deleted locally and are dropped under that option.
    if (change.action != ChangeAction::Add && change.action != ChangeAction::Delete &&
        options.keep_local_changes) {
      return drop_with_warning("Keeping modified file as locally deleted: ", change);
    }
    return std::optional<NodeChange>(change);
  }
  // The disk still holds what the change starts from, so any action may go ahead, a delete
  // included.
  if (modified == Modified::No) {
    counters.unmodified_files.fetch_add(1);
    return std::optional<NodeChange>(change);
  }
  if (modified == Modified::Yes) counters.modified_files.fetch_add(1);
  if (change.action == ChangeAction::Delete) {
    if (change.from.flags & node_flags::Link) {
      log_at(base::kLogInfo, "Link is for delete, skipping filesystem verification");
      return std::optional<NodeChange>(change);
    }
    // The unmodified case has returned above, so this file is modified or could not be judged;
    // both count as a reason not to delete it.
    if (info->is_file) {
      if (options.keep_local_changes) {
        return drop_with_warning("Keeping deleted file as locally modified: ", change);
      }
      return std::unexpected(refuse(fmt::format(
          "Deleted file is currently modified in file system: {}", change.path.display())));
    }
    if (options.keep_local_changes) {
      return drop_with_warning("Keeping modified/deleted file as a local directory: ", change);
    }
    return check_deleted_folder(repository, provider, base_state, change, options);
  }

  auto incoming = es::with_context<RealizeError>(
      load_state_node(*change.to.state, *change.to.repository, change.to.node),
      "Failed loading node");
  if (!incoming) return std::unexpected(std::move(incoming.error()));
  const bool incoming_file = (incoming->flags & node_flags::File) != 0;
  // File against folder leaves no content to compare, so the option alone decides here and in the
  // next block. An entry that is not a file passes if the incoming node is not a file either.
  if (info->is_file && !incoming_file) {
    if (options.keep_local_changes) {
      return drop_with_warning("Keeping created directory as a locally modified file: ", change);
    }
    return std::optional<NodeChange>(change);
  }
  if (!info->is_file) {
    if (incoming_file && options.keep_local_changes) {
      return drop_with_warning("Keeping modified/deleted file as a local directory: ", change);
    }
    return std::optional<NodeChange>(change);
  }

  // A local file and an incoming file: does it already hold the incoming content?
  const Repository& from_repository =
      change.from.repository ? *change.from.repository : *repository;
  storage::ReadContext read =
      state_read_context(from_repository, state_block_read_options(from_repository));
  std::expected<storage::FileComparison, es::StorageError> compared;
  // The outer value is empty when the symbolic link comparison does not apply, and the ordinary
  // file comparison runs instead. An inner empty value means the link could not be compared, which
  // must not pass for a difference.
  if (auto link = link_matches_node(absolute->first, *incoming)) {
    compared = !*link   ? storage::FileComparison::Failed
               : **link ? storage::FileComparison::Same
                        : storage::FileComparison::Different;
  } else {
    compared = storage::compare_node_with_file(
        read,
        from_repository.worktree.empty()
            ? std::nullopt
            : std::optional<std::filesystem::path>(from_repository.worktree),
        info->size, incoming->size, node_address(*incoming), std::string(change.path.display()));
  }
  if (!compared) {
    return std::unexpected(fs_operation_error(FilesystemError::with_context(
        std::move(compared.error()), "Failed to compare file to node")));
  }
  switch (*compared) {
    // The file already has the incoming content, so the change is dropped. Queueing its current
    // mtime under this path lets a later check settle from the recorded time.
    case storage::FileComparison::Same:
      queue_file_mtime_record(provider.record_queue(), from_repository, change.path.display(),
                              info->mtime);
      return std::optional<NodeChange>{};
    case storage::FileComparison::Different:
      if (options.keep_local_changes) {
        return drop_with_warning("Keeping modified file as locally modified: ", change);
      }
      return std::unexpected(refuse(fmt::format(
          "File has local changes: {} (incoming size {} bytes, file system size {} bytes)",
          change.path.display(), incoming->size, info->size)));
    case storage::FileComparison::Failed:
      break;
  }
  // An unknown result is an error even with keep_local_changes set, since neither "same" nor
  // "different" has been shown.
  return std::unexpected(log_error_result(RealizeError::from_string(fmt::format(
      "Failed to read {}, to compare it against the incoming revision", change.path.display()))));
}

// Returns the changes to apply, without the dropped ones, or a single error for the whole batch.
// An empty list spawns no task and gives an empty result.
std::expected<std::shared_ptr<const std::vector<NodeChange>>, RealizeError>
realize_verify_local_batch(const VerifyContext& context) {
  // A run of neighbouring changes a task: a check whose recorded time settles it costs a few
  // metadata reads, less than handing a task to the pool and waking a thread for it, so one
  // task a change kept the threads waking more than checking. Short lists keep one change a
  // task, and a long one still gives at least kTasksWanted tasks to spread.
  constexpr std::size_t kTasksWanted = 256;
  constexpr std::size_t kMostPerTask = 32;
  using Kept = std::vector<NodeChange>;
  using Result = std::expected<Kept, RealizeError>;
  base::TaskSet<Result> tasks;
  // Holds the first failure to be joined, which need not be the first in list order; later ones
  // are discarded.
  std::optional<RealizeError> first;
  auto out = std::make_shared<std::vector<NodeChange>>();
  const std::size_t count = context.changes->size();
  out->reserve(count);
  // Two layers can fail: the task itself, seen in the outer result, and a check inside it, seen in
  // the inner one.
  auto take = [&](base::TaskSet<Result>::Result&& joined) {
    if (!joined) {
      if (!first) first.emplace(recursion_task_failed(joined.error()));
    } else if (!*joined) {
      if (!first) first.emplace(std::move(joined->error()));
    } else {
      for (NodeChange& change : **joined) out->push_back(std::move(change));
    }
  };
  // 100 changes give 100 / 256 = 0, raised to 1 a task; 1000 give 3, so 334 tasks; 10000 give 39,
  // cut to 32, so 313 tasks.
  const std::size_t per_task = std::clamp<std::size_t>(count / kTasksWanted, 1, kMostPerTask);
  for (std::size_t at = 0; at < count; at += per_task) {
    if (first) break;
    // The run stops at its first failure, as the batch spawns nothing after one.
    tasks.spawn([repository = context.repository, provider = context.provider,
                 base = context.base_state, counters = context.counters, changes = context.changes,
                 options = context.options, at, end = std::min(count, at + per_task)]() -> Result {
      Kept kept;
      for (std::size_t i = at; i < end; ++i) {
        // Asked before every change, so a cancelled call ends within a run and not only between
        // runs.
        if (call_cancelled())
          return std::unexpected(RealizeError::from_message(kCallCancelledText));
        auto checked =
            realize_verify_local(repository, *provider, base, *counters, (*changes)[i], options);
        if (!checked) return std::unexpected(std::move(checked.error()));
        if (*checked) kept.push_back(std::move(**checked));
      }
      return kept;
    });
    // Holds the spawning back until no more than max_tasks are left, taking in results meanwhile.
    while (tasks.size() > context.max_tasks) {
      auto joined = tasks.join_next();
      if (!joined) break;
      take(std::move(*joined));
    }
    // Raises the shared peak without ever lowering it. A failed exchange reloads seen: with now 9
    // and seen 7, another thread storing 10 makes seen 10 and ends the loop.
    std::size_t now = tasks.size();
    std::size_t seen = context.peak_tasks->load();
    while (now > seen && !context.peak_tasks->compare_exchange_weak(seen, now)) {
    }
  }
  while (auto joined = tasks.join_next()) take(std::move(*joined));
  // Checked after the last join, so no task of this batch is still running when the error is
  // returned.
  if (first) return std::unexpected(std::move(*first));
  // Results arrive in the order tasks finish, so sorting is what makes the output order
  // independent of scheduling.
  sort_node_changes(*out);
  return std::shared_ptr<const std::vector<NodeChange>>(std::move(out));
}

}  // namespace vorn::revision
