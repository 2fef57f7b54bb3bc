/*
 * Resolves conflicted files and continues or aborts an interrupted merge, rebase, cherry-pick or
 * revert. Resolving picks a side or supplied text, stages the path and hands back the conflict's
 * stage ids; marking a path unresolved accepts such ids. Continuing first refuses while conflicts
 * remain, then uses the status to choose the matching git command, and aborting chooses in the
 * same way. The commands that change the repository run under the service guard, which is released
 * before the cached state is refreshed. The remaining functions turn texts, results and errors
 * into the forms that callers exchange.
 */
#include "qm2-git-service/actions/conflicts.hpp"

#include "facilities/json/lossy_dump.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "qm2-git-service/actions/operations.hpp"
#include "qm2-git/git_error.hpp"
#include "qm2-git/in_progress.hpp"
#include "qm2-git/provider/queries.hpp"
#include "qm2-git/provider/resolve.hpp"
#include "qm2-git/provider/sequencer.hpp"
#include "qm2-git/stash_list.hpp"
#include "qm2-logging/event.hpp"

namespace qm2::git_service {

namespace {

using vcs::VcsErrorKind;
using Type = git::InProgressOperation::Type;

// The sections that continuing and aborting both refresh, since either may move HEAD and rewrite
// the working tree. The list is built once and lives until the program ends, so the returned
// reference stays valid.
const std::vector<VcsStateSection>& after_sequencer_sections() {
  static const std::vector<VcsStateSection> s = {
      VcsStateSection::changes, VcsStateSection::tree, VcsStateSection::repo_info,
      VcsStateSection::history, VcsStateSection::pull_state};
  return s;
}

std::vector<std::string> path_texts(const std::vector<git::ConflictEntry>& entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(facilities::text::utf8_lossy(e.path));
  return out;
}

void info(std::string message, std::vector<logging::Field> extra = {}) {
  extra.insert(extra.begin(), logging::Field{"message", std::move(message)});
  logging::emit("app", logging::Level::Info, extra);
}

// Builds the log text from the operation's JSON, so new fields appear without a change here. An
// object with type "Merge" and a field "a" of 1 reads "Merge { a: 1 }"; the type None gives the
// name alone.
std::string in_progress_debug(const git::InProgressOperation& op) {
  const auto j = git::to_json(op);
  const std::string name = j.value("type", "None");
  if (op.type == Type::None) return name;
  std::string out = name + " { ";
  bool first = true;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() == "type") continue;
    if (!first) out += ", ";
    first = false;
    out += it.key() + ": " + facilities::json::dump_lossy(it.value());
  }
  return out + " }";
}

}  // namespace

// Matching is exact, so "ours" in lower case gives no resolution. Content is kept only for
// "Resolved" and dropped for the two sides.
std::optional<ConflictResolution> parse_conflict_resolution(std::string_view text,
                                                            std::optional<std::string> content) {
  using K = ConflictResolution::Kind;
  if (text == "Ours") return ConflictResolution{K::Ours, std::nullopt};
  if (text == "Theirs") return ConflictResolution{K::Theirs, std::nullopt};
  if (text == "Resolved") return ConflictResolution{K::Resolved, std::move(content)};
  return std::nullopt;
}

std::string_view conflict_resolution_label(const ConflictResolution& r) {
  switch (r.kind) {
    case ConflictResolution::Kind::Ours:
      return "ours";
    case ConflictResolution::Kind::Theirs:
      return "theirs";
    case ConflictResolution::Kind::Resolved:
      return "manual";
  }
  // Reached only if the kind holds a value outside the enumeration; the function still has to
  // return something.
  return "manual";
}

std::expected<void, vcs::VcsErrorKind> take_side(GitServicePort& service,
                                                 const std::vector<std::string>& paths,
                                                 git::ConflictSide side,
                                                 const git::BlobsByPath* blobs) {
  if (service.is_loading()) return std::unexpected(still_loading_error());
  {
    auto guard = service.service_guard();
    if (auto r = git::take_conflict_side(service.repo(), paths, side, blobs); !r) return r;
  }
  return service.refresh_git_state(
      {VcsStateSection::changes, VcsStateSection::tree, VcsStateSection::repo_info},
      vcs::OperationContext{});
}

std::expected<void, vcs::VcsErrorKind> mark_unresolved(GitServicePort& service,
                                                       const std::vector<std::string>& paths,
                                                       const git::BlobsByPath* blobs) {
  if (service.is_loading()) return std::unexpected(still_loading_error());
  {
    auto guard = service.service_guard();
    for (const auto& path : paths) {
      // Stays empty when no blobs were passed or none are recorded for this path, and the call
      // below then gets no ids to work from.
      std::optional<git::FrontendBlobs> record;
      if (blobs)
        if (auto it = blobs->find(path); it != blobs->end()) record = it->second;
      if (auto r = git::mark_path_unresolved(service.repo(), path, record); !r) return r;
    }
  }
  return service.refresh_git_state(
      {VcsStateSection::changes, VcsStateSection::tree, VcsStateSection::repo_info},
      vcs::OperationContext{});
}

// Returns the stage ids as they were before the resolution, because adding the path removes its
// conflict stages from the index.
std::expected<git::FrontendBlobs, vcs::VcsErrorKind> git_resolve_conflict(
    GitServicePort& service, std::string_view path, const ConflictResolution& resolution) {
  if (service.is_loading()) return std::unexpected(still_loading_error());
  const auto& repo = service.repo();
  const vcs::CancelToken token;
  git::FrontendBlobs ids;
  {
    auto guard = service.service_guard();
    const bool rebasing = git::is_rebase_in_progress(repo, token);
    ids = git::read_conflict_stage_ids(repo, path, token);
    // Wrapped in a lambda called at once, so that each early return ends only the step. The guard
    // stays held until the whole step is over, and a single check below handles its errors.
    auto step = [&]() -> std::expected<void, VcsErrorKind> {
      // The chosen side and any supplied content are not used for this file: the lines of both
      // sides are merged in the working copy and the result is staged.
      if (path == ".gitattributes") {
        auto text = git::read_worktree_file(repo, path);
        if (!text) return std::unexpected(text.error());
        if (auto w = git::write_worktree_file(repo, path, git::union_merge_lines(*text)); !w)
          return w;
        return git::add_path(repo, path, token);
      }
      using K = ConflictResolution::Kind;
      if (resolution.kind == K::Ours || resolution.kind == K::Theirs) {
        // Git swaps the sides during a rebase: its "ours" is the branch being rebased onto, and
        // "theirs" is the replayed commit. The comparison swaps them back: Ours while rebasing is
        // true != true, so false, and "--theirs" is checked out. Outside a rebase, Ours stays
        // "--ours".
        const bool ours = (resolution.kind == K::Ours) != rebasing;
        // The path is checked before git names it: the side lands in the working tree.
        if (auto ok = git::read_worktree_file(repo, path);
            !ok && !ok.error().is<VcsErrorKind::Io>())
          return std::unexpected(ok.error());
        // An Io error from the read above does not stop the step, since the checkout writes the
        // file anyway; other errors end it.
        if (auto r = git::checkout_conflict_side(repo, ours ? "--ours" : "--theirs", path, token);
            !r)
          return r;
        git::restore_lfs_content(repo.repo_dir, path);
      } else if (resolution.content) {
        // When Resolved comes without content nothing is written, and the add below stages the
        // file as it stands on disk.
        if (auto w = git::write_worktree_file(repo, path, *resolution.content); !w) return w;
      }
      return git::add_path(repo, path, token);
    }();
    if (!step) return std::unexpected(step.error());
  }
  if (auto r = service.refresh_git_state(
          {VcsStateSection::changes, VcsStateSection::tree, VcsStateSection::repo_info},
          vcs::OperationContext{});
      !r)
    return std::unexpected(r.error());
  return ids;
}

// Done carries only its type. The two conflict outcomes also carry "conflict_paths", even when
// that list is empty.
nlohmann::ordered_json to_json(const ContinueResult& outcome) {
  nlohmann::ordered_json j;
  switch (outcome.kind) {
    case ContinueResult::Kind::Done:
      j["type"] = "Done";
      return j;
    case ContinueResult::Kind::NewConflicts:
      j["type"] = "NewConflicts";
      break;
    case ContinueResult::Kind::StillConflicted:
      j["type"] = "StillConflicted";
      break;
  }
  j["conflict_paths"] = outcome.conflict_paths;
  return j;
}

std::expected<ContinueResult, vcs::VcsErrorKind> continue_in_progress(
    GitServicePort& service, const vcs::OperationContext& control) {
  if (service.is_loading()) return std::unexpected(still_loading_error());
  const auto& repo = service.repo();
  auto remaining = git::list_conflicts(repo);
  if (!remaining) return std::unexpected(std::move(remaining.error()));
  // Remaining conflicts are an ordinary result with their paths, not an error. Returning here
  // means no git command tries to continue and nothing needs a refresh.
  if (!remaining->empty()) {
    info("continue_in_progress: still conflicted, refusing",
         {{"count", static_cast<std::uint64_t>(remaining->size())}});
    return ContinueResult{ContinueResult::Kind::StillConflicted, path_texts(*remaining)};
  }
  auto status = git::git_status(repo, control.token);
  if (!status) return std::unexpected(std::move(status.error()));
  info("continue_in_progress: dispatching", {{"op", in_progress_debug(status->in_progress)}});
  std::expected<git::ContinueStep, VcsErrorKind> step = git::ContinueStep{};
  {
    const auto type = status->in_progress.type;
    // With nothing to continue, or only stale state, the caller gets the same default result as
    // after a finished run.
    if (type == Type::None || type == Type::Stale) return ContinueResult{};
    auto guard = service.service_guard();
    switch (type) {
      case Type::Merge:
        // A merge ends in a single commit and has no further steps to stop at, so only its failure
        // is stored; on success the default step stays.
        if (auto r = git::continue_merge_commit(repo, control.token); !r)
          step = std::unexpected(r.error());
        break;
      case Type::Rebase:
        step = git::continue_rebase(repo, control.token);
        break;
      case Type::CherryPick:
        step = git::continue_cherry_pick(repo);
        break;
      // None and Stale have already returned, so this case handles Revert.
      default:
        step = git::continue_revert(repo);
        break;
    }
  }
  if (!step) return std::unexpected(std::move(step.error()));
  // The refresh comes before the outcome is examined, so the cached state is also renewed when the
  // sequencer moved on and stopped at new conflicts.
  if (auto r = service.refresh_git_state(after_sequencer_sections(), control); !r)
    return std::unexpected(r.error());
  if (!step->stopped) return ContinueResult{};
  return ContinueResult{ContinueResult::Kind::NewConflicts, path_texts(step->conflicts)};
}

std::expected<void, vcs::VcsErrorKind> abort_in_progress(GitServicePort& service,
                                                         const vcs::OperationContext& control) {
  if (service.is_loading()) return std::unexpected(still_loading_error());
  const auto& repo = service.repo();
  auto status = git::git_status(repo, control.token);
  if (!status) return std::unexpected(std::move(status.error()));
  info("abort_in_progress: dispatching", {{"op", in_progress_debug(status->in_progress)}});
  std::expected<void, VcsErrorKind> step;
  {
    auto guard = service.service_guard();
    switch (status->in_progress.type) {
      case Type::None:
        info("abort_in_progress: no op active, no-op");
        // Nothing was changed, so this leaves without a refresh; the guard is released on return.
        return {};
      case Type::Merge:
        step = git::abort_merge(repo);
        break;
      case Type::Rebase:
        step = git::abort_rebase(repo);
        break;
      case Type::CherryPick:
        step = git::abort_cherry_pick(repo);
        break;
      case Type::Revert:
        step = git::abort_revert(repo);
        break;
      // Unlike continuing, which leaves stale state alone, aborting resets it.
      case Type::Stale:
        step = git::reset_stale(repo);
        break;
    }
  }
  if (!step) return step;
  return service.refresh_git_state(after_sequencer_sections(), control);
}

// Sorts errors into two types: a blocked abort is "abortBlocked" and the rest are "other". A
// service that is still loading gets a wait message in place of the general error text.
AbortCommandError abort_command_error(vcs::VcsErrorKind error) {
  AbortCommandError out;
  out.type = error.is<VcsErrorKind::AbortBlocked>() ? "abortBlocked" : "other";
  out.message = error.is<VcsErrorKind::StateNotReady>() ? "Please wait \u2014 loading project data"
                                                        : vcs::vcs_error_user_message(error);
  return out;
}

// Only the blocked type gets a prefix: a message "x" becomes "abort blocked: x", while for "other"
// it stays "x".
std::string abort_error_text(const AbortCommandError& error) {
  return error.type == "abortBlocked" ? "abort blocked: " + error.message : error.message;
}

nlohmann::ordered_json to_json(const AbortCommandError& error) {
  nlohmann::ordered_json j;
  j["type"] = error.type;
  j["message"] = error.message;
  return j;
}

}  // namespace qm2::git_service
