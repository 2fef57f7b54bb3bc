#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm2-vcs/conflict_resolution.hpp"
#include "qm2-vcs/progress.hpp"
#include "qm2-vcs/vcs_error.hpp"

namespace qm2::vorn_service {

// The Vorn operation a project's service started and has not finished: a merge or a revert
// with its two texts, or a sync.
struct ActiveOp {
  enum class Kind : std::uint8_t { Merge, Revert, Sync };
  Kind kind = Kind::Sync;
  std::string first;
  std::string second;
  friend bool operator==(const ActiveOp&, const ActiveOp&) = default;
};

// The side a conflicted file is settled with: ours (the working copy's branch) or theirs.
enum class Side : std::uint8_t { Ours = 0, Theirs = 1 };

// The resolve operations of the backend, each resolving paths with their working-tree content.
enum class ResolveKind : std::uint8_t { Merge, CherryPick, Revert };
// "merge-resolve", "cherry-pick-resolve", "revert-resolve".
std::string_view resolve_op_key(ResolveKind kind);

// Whether a staged state is stored at all (a merge, cherry-pick or revert in progress always has
// one; an abort clears it), and whether it records a merge (both merge revisions set).
struct RecordedMerge {
  bool staged = false;
  bool merge = false;
};

// What the conflict resolution needs of a project's Vorn service; the service implements it,
// tests give fakes.
class VornServicePort {
 public:
  virtual ~VornServicePort() = default;
  virtual std::filesystem::path root() = 0;
  // The Vorn environment's second identity text, read under its lock.
  virtual std::string identity() = 0;
  // The paths resolved to one side with its own reload and notice.
  virtual std::expected<void, vcs::VcsErrorKind> resolve_with_side(
      const std::vector<std::string>& paths, Side side) = 0;
  // What the current branch's information ("branch-info") records of an operation.
  virtual std::expected<RecordedMerge, vcs::VcsErrorKind> recorded_merge() = 0;
  virtual std::optional<ActiveOp> current_active_op() = 0;
  virtual std::expected<void, vcs::VcsErrorKind> run_resolve(ResolveKind kind,
                                                             const std::filesystem::path& root,
                                                             std::string_view identity,
                                                             const std::vector<std::string>& paths,
                                                             const vcs::CancelToken& token) = 0;
  virtual std::expected<void, vcs::VcsErrorKind> load_changes() = 0;
  // Announces the "changes" section through the application's state hook.
  virtual void notify_changes() = 0;
  // The per-operation hook object, held while the resolution changes the working copy.
  virtual std::shared_ptr<void> begin_operation() = 0;
};

// Settles one conflicted path of a Vorn project: a side through resolve_with_side, or the working
// file through the resolve operation of the operation in progress (revert while a revert runs;
// else merge then cherry-pick, or cherry-pick then revert, on "Invalid merge type"), then one
// reload and one "changes" notice. Given content, the path is checked ("write resolved content:
// ...") and, without a staged state, the answer is NothingToDo "No merge is in progress", both
// before anything is written; the content then replaces the file, and a resolve that refuses
// puts the old file back before its answer.
std::expected<void, vcs::VcsErrorKind> vorn_resolve_conflict(
    VornServicePort& service, std::string_view path, const vcs::ConflictResolution& resolution,
    const vcs::CancelToken& token);

}  // namespace qm2::vorn_service
