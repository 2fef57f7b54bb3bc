/*
 * Carries out one pair of conflicting changes in the working tree and, when there is one, in the
 * staged state. The two paths choose the route: the same path is merged as text or left with side
 * files, overlapping paths are only staged, and different paths bring in the incoming file at its
 * own path. A conflict is assumed until an ignored path or a clean text merge clears it. Staging,
 * marking the state and counting follow in that order, and an error ends the run before the
 * counting, so a failed task sends no event.
 */
#include "vorn-revision/revision/sync/merge_files.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "vorn-base/log.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/fs/link_realize.hpp"
#include "vorn-revision/infer/text_sample.hpp"
#include "vorn-revision/merge/merge_text_files.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/stage/stage.hpp"
#include "vorn-revision/state/scan/scan.hpp"
#include "vorn-revision/state/state_data.hpp"
#include "vorn-revision/util/path/path_utils.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;
using es::RealizeError;

namespace {

constexpr std::string_view kTarget = "vorn_revision::fs::realize";

template <class... Args>
void log_at(std::uint32_t level, fmt::format_string<Args...> format, Args&&... args) {
  if (!base::log_level_enabled(level)) return;
  base::vorn_log(level, kTarget, fmt::format(format, std::forward<Args>(args)...));
}

RealizeError from_state(es::StateError&& error) {
  return es::convert<RealizeError>(std::move(error));
}

RealizeError invalid_change_data(std::source_location site = std::source_location::current()) {
  return RealizeError::from_message("Invalid change data", site);
}

// A node of `state` as the change sides name it, read straight from its block.
std::expected<StateNode, RealizeError> read_side_node(const RevisionState& state,
                                                      const Repository& repository,
                                                      std::uint32_t id) {
  return es::with_context<RealizeError>(load_state_node(state, repository, id),
                                        "Failed deserializing state node block");
}

// The node to stage, from the side's own state.
std::expected<StateNode, RealizeError> load_stage_node(const NodeChangeState& side) {
  return es::with_context<RealizeError>(load_state_node(*side.state, *side.repository, side.node),
                                        "Failed to resolve node in merge revisions");
}

RealizeResult stage_at(const SharedRepository& repository, const SharedState& staged,
                       const SharedPath& path, const StateNode& node) {
  StageSharedContext counters;
  // The staging checks the ignore patterns first: an excluded path is reported, not staged.
  auto staged_node =
      stage_path_from_node(node, path, repository, staged, counters, nullptr, kScanIgnoreFilter);
  if (!staged_node) {
    return std::unexpected(
        RealizeError::with_context(std::move(staged_node.error()), "Failed to stage change"));
  }
  return {};
}

// Keeps only what kind of entry the node is. Other bits from the side's own state are dropped, so
// the caller can set the ones that fit this merge.
std::uint16_t kind_bits(const StateNode& node) {
  return node.flags & (node_flags::File | node_flags::Link);
}

struct SideFile {
  SharedPath path;
  std::filesystem::path absolute;
};

std::expected<SideFile, RealizeError> side_file(const Repository& repository,
                                                const SharedPath& path, std::string_view suffix) {
  auto [display, lower] = shared_path_with_suffix(path, suffix);
  SharedPath with = SharedPath::make(std::move(display), std::move(lower));
  auto absolute = working_tree_path(repository, with);
  if (!absolute) return std::unexpected(from_state(std::move(absolute.error())));
  return SideFile{std::move(with), std::move(absolute->first)};
}

// Private counters: the side-file writes do not count in the batch's progress.
RealizeContext write_context(const MergeFilesTask& task) {
  RealizeContext context;
  context.provider = task.provider;
  context.repository = task.repository;
  context.progress = std::make_shared<RealizeProgress>();
  return context;
}

// One run per task: the flags start as an unresolved conflict and change along the way, so an
// object is not meant for a second run. The task is held by reference and has to outlive it.
class MergeRun {
 public:
  explicit MergeRun(const MergeFilesTask& task) : task_(task) {}

  RealizeResult run() {
    const std::string_view incoming_text = pair().theirs.path.display();
    const std::string_view local_text = pair().ours.path.display();
    // Equality is settled first, on the display text, so overlap() only sees two different paths.
    // For example "a" against "a/b" overlaps, while "a/x" against "b/x" is a divergent move.
    if (incoming_text == local_text) return same_path();
    if (paths_overlap(incoming_text, local_text)) return overlap();
    return divergent_move();
  }

 private:
  const ConflictEntry& pair() const { return task_.pair; }
  const Repository& repository() const { return *task_.repository; }
  bool has_incoming() const { return pair().theirs.to.has_valid_node(); }
  bool has_base() const { return pair().theirs.from.has_valid_node(); }
  bool has_local() const { return pair().ours.to.has_valid_node(); }

  // The counters and the one event of a successful task.
  RealizeResult finish() {
    // An ignored path counts as an automerge too, since same_path clears conflict_ for it.
    if (conflict_) {
      task_.progress->file_conflict.fetch_add(1);
    } else {
      task_.progress->file_automerge.fetch_add(1);
    }
    emit_sync_file_event(pair().ours.path.display(), size_, pair().ours.action, true);
    return {};
  }

  // An unresolved conflict is recorded in the staged state's record.
  RealizeResult record_conflict() {
    if (!task_.staged || !conflict_) return {};
    if (!mark_instance_conflict(*task_.staged, task_.conflict_kind)) {
      return std::unexpected(invalid_change_data());
    }
    return {};
  }

  void remove_side_files() {
    // Failures are not errors: a side file that cannot go stays.
    (void)task_.provider->remove_path(base_.absolute);
    (void)task_.provider->remove_path(theirs_.absolute);
    (void)task_.provider->remove_path(mine_.absolute);
  }

  // The ancestor into "~base" when it is a file; whether it was written.
  std::expected<bool, RealizeError> write_base() {
    // False is not a failure: there was no ancestor, or it was not a file. merge_as_text then
    // supplies an empty file, while the binary route goes on without "~base".
    if (!has_base()) return false;
    auto node = read_side_node(*task_.base_state, repository(), pair().theirs.from.node);
    if (!node) return std::unexpected(std::move(node.error()));
    if (!(node->flags & node_flags::File)) return false;
    auto written = realize_file_plain(writes_, *node, base_.path, task_.repository);
    if (!written) return std::unexpected(std::move(written.error()));
    return true;
  }

  // The text merge into the target, or the binary fallback when it cannot be done.
  RealizeResult merge_as_text(const std::filesystem::path& target) {
    auto base = write_base();
    if (!base) return std::unexpected(std::move(base.error()));
    // Without an ancestor file the merge starts from nothing; a failed empty file only makes
    // the merge fall back to a binary conflict.
    if (!*base) (void)task_.provider->write_empty_file(base_.absolute);
    // The copy has to be made before the merge, which may overwrite the target: "~mine" is both a
    // merge input and the untouched copy of the local text.
    if (auto copied = task_.provider->copy_file(target, mine_.absolute); !copied) {
      return std::unexpected(RealizeError::with_context(
          std::move(copied.error()), fmt::format("Failed to sync file {}", mine_.path.display())));
    }
    // A write token is demanded only if the target may really be changed; a run that skips working
    // tree writes merges just to learn the outcome.
    if (!task_.skip_working_tree_writes && !repository().write_token) {
      return std::unexpected(RealizeError::make(es::kinds::WriteRequired{}));
    }
    // There are three outcomes. An error is logged and answered with success while conflict_ stays
    // set, so the task goes on as a binary conflict. False means a clean merge, the only case that
    // clears conflict_ here and drops the side files at once. True means conflicts remain, and
    // conflict_ stays set.
    auto merged = merge_text_files(base_.absolute, mine_.absolute, theirs_.absolute, target,
                                   !task_.skip_working_tree_writes);
    if (!merged) {
      log_at(base::kLogInfo,
             "Merge as text failed base {}, mine {}, theirs {} - fallback to binary file conflict "
             "to {}: {}",
             base_.path.display(), pair().ours.path.display(), theirs_.path.display(),
             target.string(), merged.error().to_string());
      return {};
    }
    if (!*merged) {
      conflict_ = false;
      resolved_ = true;
      remove_side_files();
      return {};
    }
    log_at(base::kLogInfo, "Merged as text with conflict markers, base {}, mine {}, theirs {}: {}",
           base_.path.display(), pair().ours.path.display(), theirs_.path.display(),
           target.string());
    return {};
  }

  RealizeResult same_path() {
    const SharedPath& local_path = pair().ours.path;
    ignored_ = !local_path.empty() &&
               path_is_ignored(task_.ignore_filter.get(), local_path, false, kScanIgnoreFilter);
    // All four paths are worked out before any file is written, so a path that cannot be resolved
    // fails the task with the tree unchanged.
    auto mine = side_file(repository(), pair().theirs.path, kMineSuffix);
    if (!mine) return std::unexpected(std::move(mine.error()));
    auto theirs = side_file(repository(), pair().theirs.path, kTheirsSuffix);
    if (!theirs) return std::unexpected(std::move(theirs.error()));
    auto base = side_file(repository(), pair().theirs.path, kBaseSuffix);
    if (!base) return std::unexpected(std::move(base.error()));
    auto target = working_tree_path(repository(), local_path);
    if (!target) return std::unexpected(from_state(std::move(target.error())));
    mine_ = std::move(*mine);
    theirs_ = std::move(*theirs);
    base_ = std::move(*base);

    // Ignored paths skip the disk work: the incoming node, if there is one, is staged while the
    // local file is left alone.
    if (ignored_) {
      conflict_ = false;
    } else {
      if (auto worked = working_tree_steps(target->first); !worked) return worked;
    }
    if (auto staged = stage_same_path(target->first); !staged) return staged;
    if (auto recorded = record_conflict(); !recorded) return recorded;
    return finish();
  }

  // What the working tree gets: "~theirs", then the text merge or the binary side files.
  RealizeResult working_tree_steps(const std::filesystem::path& target) {
    if (has_incoming()) {
      auto node = read_side_node(*task_.incoming_state, repository(), pair().theirs.to.node);
      if (!node) return std::unexpected(std::move(node.error()));
      // Only a file gets a "~theirs"; a link or a deletion leaves theirs_written_ false, which
      // later rules out a text merge.
      if (node->flags & node_flags::File) {
        auto written = realize_file_plain(writes_, *node, theirs_.path, task_.repository);
        if (!written) return std::unexpected(std::move(written.error()));
        theirs_written_ = true;
        size_ = written->size;
      }
    }
    if (has_local()) {
      bool text = false;
      if (theirs_written_) {
        // The probe looks at the local file on disk, and if it fails the file counts as binary.
        // The binary route is also taken when the incoming side has no file, and then only the
        // ancestor is written out.
        auto checked = is_text_file(target);
        text = checked && *checked;
      }
      if (text) {
        if (auto merged = merge_as_text(target); !merged) return merged;
      } else {
        log_at(base::kLogInfo, "Merge identified binary file for unresolved conflict: {}",
               target.string());
        if (auto base = write_base(); !base) return std::unexpected(std::move(base.error()));
      }
    }
    // Comes last because the merge reads these files even when the tree itself must stay as it
    // was.
    if (task_.skip_working_tree_writes) remove_side_files();
    return {};
  }

  // The node the staged state holds at the target afterwards, with its merge bits.
  RealizeResult stage_same_path(const std::filesystem::path& target) {
    if (!task_.staged) return {};
    // Theirs is staged for an ignored path or a local deletion, otherwise ours. An ignored path
    // without an incoming node falls through to the later cases, and if neither side has a node
    // there is nothing to stage and the task fails.
    const NodeChangeState* side = nullptr;
    if (ignored_ && has_incoming()) {
      side = &pair().theirs.to;
    } else if (!has_local()) {
      if (!has_incoming()) {
        log_at(base::kLogError,
               "Unexpected merge conflict of deleted file in both incoming revisions");
        return std::unexpected(invalid_change_data());
      }
      side = &pair().theirs.to;
    } else {
      side = &pair().ours.to;
    }
    auto node = load_stage_node(*side);
    if (!node) return std::unexpected(std::move(node.error()));
    // No file was written for an ignored path, so the event's size comes from the node instead.
    if (ignored_) size_ = node->size;
    // Ours deleted the file but theirs still has it: the target is removed, so the incoming file
    // content is left only in "~theirs". A failure here is an error, unlike in remove_side_files.
    if (conflict_ && !has_local() && !task_.skip_working_tree_writes) {
      if (auto removed = task_.provider->remove_path(target); !removed) {
        return std::unexpected(fs_operation_error(std::move(removed.error())));
      }
    }
    std::uint16_t flags = kind_bits(*node);
    // For a file that was not moved, a clean text merge gives File, StagedMerge and
    // StagedMergeResolved; an open conflict gives File, StagedMerge and StagedMergeConflict; an
    // ignored path gives File and StagedMergeTheirs.
    flags |= ignored_ ? node_flags::StagedMergeTheirs : node_flags::StagedMerge;
    if (conflict_) flags |= node_flags::StagedMergeConflict;
    if (resolved_) flags |= node_flags::StagedMergeResolved;
    if (pair().ours.action == ChangeAction::Move) {
      // The mask is applied after the merge bits, so it acts on them as well, and StagedMove is
      // added last so that the mask cannot clear it. The operators widen to int, hence the cast.
      flags = static_cast<std::uint16_t>((flags & 0x7EAF) | node_flags::StagedMove);
    }
    node->flags = flags;
    const SharedRepository& through = ignored_ ? pair().ours.to.repository : task_.repository;
    return stage_at(through ? through : task_.repository, task_.staged, pair().ours.path, *node);
  }

  // Both sides moved the file, to different places.
  RealizeResult divergent_move() {
    log_at(base::kLogInfo, "Merge divergent move conflict: source {} vs target {}",
           pair().theirs.path.display(), pair().ours.path.display());
    if (!task_.staged) return finish();
    if (!has_incoming()) {
      log_at(base::kLogInfo, "Divergent move conflict with no valid source node");
      return std::unexpected(invalid_change_data());
    }
    auto node = load_stage_node(pair().theirs.to);
    if (!node) return std::unexpected(std::move(node.error()));
    auto absolute = working_tree_path(repository(), pair().theirs.path);
    if (!absolute) return std::unexpected(from_state(std::move(absolute.error())));
    // The incoming file goes to its own path and the local one is not touched, so both moved
    // copies remain. A link is staged but not written.
    if (!task_.skip_working_tree_writes && (node->flags & node_flags::File)) {
      auto written = realize_file(writes_, *node, pair().theirs.path, task_.repository);
      if (!written) return std::unexpected(std::move(written.error()));
    }
    node->flags = kind_bits(*node) | node_flags::StagedMergeConflict;
    if (auto staged = stage_at(task_.repository, task_.staged, pair().theirs.path, *node);
        !staged) {
      return staged;
    }
    if (auto recorded = record_conflict(); !recorded) return recorded;
    return finish();
  }

  // One path lies inside the other; only the staged state learns of it.
  RealizeResult overlap() {
    log_at(base::kLogWarn, "Merge overlapping paths {} and {}", pair().theirs.path.display(),
           pair().ours.path.display());
    if (!task_.staged) return finish();
    const NodeChangeState* side = nullptr;
    if (has_local()) {
      side = &pair().ours.to;
    } else if (has_incoming()) {
      side = &pair().theirs.to;
    } else {
      log_at(base::kLogError,
             "Unexpected merge conflict of deleted file in both incoming revisions");
      return std::unexpected(invalid_change_data());
    }
    auto node = load_stage_node(*side);
    if (!node) return std::unexpected(std::move(node.error()));
    // Unlike the other two routes, this one keeps the node's existing flags and only adds the
    // conflict bit. The node is staged at the local path even when it comes from the incoming
    // side.
    node->flags |= node_flags::StagedMergeConflict;
    if (auto staged = stage_at(task_.repository, task_.staged, pair().ours.path, *node); !staged) {
      return staged;
    }
    if (auto recorded = record_conflict(); !recorded) return recorded;
    return finish();
  }

  const MergeFilesTask& task_;
  // Built from task_, so task_ has to stay declared above it: members are initialized in
  // declaration order.
  RealizeContext writes_ = write_context(task_);
  SideFile mine_, theirs_, base_;
  bool conflict_ = true;
  bool resolved_ = false;
  bool ignored_ = false;
  bool theirs_written_ = false;
  // Set from the written "~theirs" or, for an ignored path, from the staged node; in other cases
  // the event reports 0.
  std::uint64_t size_ = 0;
};

}  // namespace

// Adds bits to the state's flags and removes none, so marks from earlier tasks remain. A
// cherry-pick, for instance, gains kCherryPick, kModified and kConflicts. An unknown kind answers
// false before the data is opened for writing.
bool mark_instance_conflict(const RevisionState& staged, std::uint8_t kind) {
  std::uint32_t bits = 0;
  switch (kind) {
    case conflict_kind::Merge:
      bits = StateData::kOtherParentSet;
      break;
    case conflict_kind::CherryPick:
      bits = StateData::kCherryPick;
      break;
    case conflict_kind::Revert:
      bits = StateData::kRevert;
      break;
    default:
      return false;
  }
  bits |= StateData::kModified | StateData::kConflicts;
  auto data = staged.data.write();
  data->set_flags(data->flags() | bits);
  return true;
}

RealizeResult realize_merge_files(const MergeFilesTask& task) {
  MergeRun run(task);
  return run.run();
}

void install_working_tree_realization() {
  set_merge_files_body(realize_merge_files);
  set_default_realize_staging(realized_change_staging());
}

}  // namespace vorn::revision
