/*
 * Supplies the file and index operations for settling a conflict: finding the blob ids of the
 * sides, reading and writing the worktree file, restoring a copy from a commit and staging the
 * result. Functions that touch worktree files check the path against the repository directory
 * first and stop with an error if that fails. Writing a file does not stage it; add_path is a
 * separate step that comes after the content is final.
 */
#include "qm2-git/provider/resolve.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common.hpp"
#include "qm2-git/git_error.hpp"
#include "qm2-git/runner.hpp"
#include "qm2-vcs/restore_writer.hpp"
#include "worktree_files.hpp"

namespace qm2::git {

using namespace provider_detail;

// Ids stay unset for stages the index does not hold: a file added on both sides has no stage 1,
// and a path without a conflict sits at stage 0 and sets none. A failed command gives the same
// empty result.
FrontendBlobs read_conflict_stage_ids(const GitRepoHandles& repo, std::string_view path,
                                      const vcs::CancelToken& token) {
  FrontendBlobs ids;
  auto out = run(
      make_literal(repo, {"ls-files", "--stage", "--", std::string(path)}, GitLockMode::Unlocked),
      token);
  if (!out) return ids;
  std::string_view text = out->stdout_text;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end);
    // The rest is advanced before any `continue`, so a malformed line cannot stall the loop; a
    // last line without a newline empties it.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const auto s1 = line.find(' ');
    if (s1 == std::string_view::npos) continue;
    const auto s2 = line.find(' ', s1 + 1);
    if (s2 == std::string_view::npos) continue;
    // In "100644 abc 2\tsrc/a.txt" the spaces are at 6 and 10, which gives the id "abc"; cutting
    // the remainder at the tab leaves stage "2", whatever spaces the path holds.
    const auto oid = line.substr(s1 + 1, s2 - s1 - 1);
    auto stage = line.substr(s2 + 1);
    stage = stage.substr(0, stage.find('\t'));
    while (!stage.empty() && (stage.front() == ' ')) stage.remove_prefix(1);
    while (!stage.empty() && (stage.back() == ' ')) stage.remove_suffix(1);
    if (stage == "1") ids.base_oid = std::string(oid);
    if (stage == "2") ids.ours_oid = std::string(oid);
    if (stage == "3") ids.theirs_oid = std::string(oid);
  }
  return ids;
}

std::expected<std::string, vcs::VcsErrorKind> read_worktree_file(const GitRepoHandles& repo,
                                                                 std::string_view path) {
  auto target = checked_worktree_path(repo.repo_dir, path);
  if (!target) return std::unexpected(message_error(target.error()));
  if (auto ec = injected_fault("open", *target)) return std::unexpected(io_error(ec));
  auto bytes = read_regular_file(*target);
  // read_regular_file gives no reason for an empty result, so any failed read is reported as a
  // missing file, with the path in the message.
  if (!bytes)
    return std::unexpected(io_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                    "cannot read " + target->string()));
  return std::move(*bytes);
}

std::expected<void, vcs::VcsErrorKind> write_worktree_file(const GitRepoHandles& repo,
                                                           std::string_view path,
                                                           std::string_view bytes) {
  auto target = checked_worktree_path(repo.repo_dir, path);
  if (!target) return std::unexpected(message_error(target.error()));
  if (auto ec = write_file_replacing(*target, bytes, true)) return std::unexpected(io_error(ec));
  return {};
}

// Streams the blob from git into the restore writer's sink instead of collecting it in memory
// first. The returned path is the one the writer reports, so callers should use it rather than
// assume the requested path.
std::expected<std::filesystem::path, vcs::VcsErrorKind> restore_file_copy(
    const GitRepoHandles& repo, std::string_view commit, std::string_view path,
    const vcs::CancelToken& token) {
  if (option_like(commit)) return std::unexpected(option_like_revision_error(commit));
  // The path is checked before git is asked for anything.
  if (auto target = checked_worktree_path(repo.repo_dir, path); !target)
    return std::unexpected(message_error(target.error()));
  static constexpr std::string_view kMarkers[] = {".git"};
  auto files = vcs::system_restore_files(&injected_fault);
  return vcs::write_restored_file(
      *files, repo.repo_dir, path, kMarkers,
      [&](const vcs::RestoreSink& sink) -> std::expected<void, vcs::VcsErrorKind> {
        // With --filters git applies the path's checkout conversions, such as line endings, so the
        // copy matches a checked-out file and not the raw blob. The object is named as in
        // "HEAD~1:src/a.txt".
        auto cmd =
            make(repo, {"cat-file", "--filters", std::string(commit) + ":" + std::string(path)},
                 GitLockMode::Unlocked);
        auto out = run_git_command_to_sink(std::move(cmd), token, sink);
        if (!out) return std::unexpected(std::move(out.error()));
        return {};
      });
}

// Staging replaces a path's conflict stages 1 to 3 with a single stage 0 entry, which is how git
// marks it resolved. The `--` keeps a path that starts with a dash from being read as an option.
std::expected<void, vcs::VcsErrorKind> add_path(const GitRepoHandles& repo, std::string_view path,
                                                const vcs::CancelToken& token) {
  auto out = run(make_literal(repo, {"add", "--", std::string(path)}), token);
  if (!out) return std::unexpected(check_git_output(std::move(out.error())));
  return {};
}

}  // namespace qm2::git
