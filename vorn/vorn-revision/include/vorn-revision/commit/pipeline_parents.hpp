#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/metadata_record.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/file_mtimes.hpp"
#include "vorn-revision/state/revision_state.hpp"
#include "vorn-storage/write_tracker.hpp"

namespace vorn::revision {

// The part of a repository a layer commit covers: `root` the layer's folder inside the
// repository ("" for the whole repository) and `suffix` the folder below the working tree
// its files are realized in ("" for the working tree itself). Both are relative repository
// paths; see check_layer_relative_path.
struct LayerPaths {
  std::string root;
  std::string suffix;
};

// What one commit of one repository (the instance's own, a layer's or a linked one) is given.
struct CommitCoreInputs {
  std::optional<LayerPaths> layer_paths;
  SharedRepository repository;
  SharedState current;
  SharedState staged;
  std::shared_ptr<const MetadataBytes> metadata;
  std::shared_ptr<const std::map<std::string, std::string>> link_messages;
  RepositoryId branch{};
  bool stats = false;
};

// The new revision and the file records its write-out queued for the caller's end-of-commit
// refresh.
struct CommitWritten {
  error_set::Hash revision;
  std::shared_ptr<FileMtimeQueue> records;
};

// Writes the staged state out as a revision and returns the hash it was stored under. Every
// background write it starts is registered with `tracker`; it must not keep `tracker` (or a
// copy of the tracker) once it returns, since the caller joins the writes after it.
using CommitWriteOut = std::function<std::expected<error_set::Hash, error_set::CommitError>(
    const CommitCoreInputs& inputs, const std::shared_ptr<storage::WriteTracker>& tracker,
    const std::shared_ptr<FileMtimeQueue>& records)>;

// How a staged state's parents stand against the current revision.
enum class ParentVerdict : std::uint8_t {
  Current,         // built on the current revision
  Reparent,        // stale, but the call forces: moved onto the current revision
  MergeOfCurrent,  // a merge whose other parent is the current revision
  CherryPick,      // a cherry-pick: its parent need not be current
  Stale,           // refused
};
ParentVerdict judge_commit_parent(const StateData& staged, const error_set::Hash& current,
                                  bool force);

// The commit core of one repository: checks the staged state's parents against the current
// state (a stale parent is "Staged state has stale parent"; with the call's `force` the state
// is moved onto the current revision, losing any other parent and staged metadata), strips the
// unstaged dirty marks, runs `write_out`, then always joins the background writes it started.
// The write-out's own error wins over a failed background write; a failed background write
// after a good write-out is returned under "Background fragment upload task failed during
// commit" (the revision was written, but no anchor may be moved onto it). Runs inside a call.
std::expected<CommitWritten, error_set::CommitError> check_commit_parents(
    const CommitCoreInputs& inputs, const CommitWriteOut& write_out);

}  // namespace vorn::revision
