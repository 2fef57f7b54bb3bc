#include "qm2-git/provider/resolve.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common.hpp"
#include "qm2-git/git_error.hpp"
#include "qm2-git/runner.hpp"
#include "worktree_files.hpp"

namespace qm2::git {

using namespace provider_detail;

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
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const auto s1 = line.find(' ');
    if (s1 == std::string_view::npos) continue;
    const auto s2 = line.find(' ', s1 + 1);
    if (s2 == std::string_view::npos) continue;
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

namespace {

// "<stem>_restored<suffix>.<ext>" beside `target` (suffix "" or "_<n>").
std::filesystem::path numbered_copy(const std::filesystem::path& target, int n) {
  const std::string name = target.filename().native();
  const std::string tag = n == 1 ? "_restored" : "_restored_" + std::to_string(n);
  const auto dot = name.rfind('.');
  const std::string renamed = (dot == std::string::npos || dot == 0)
                                  ? name + tag
                                  : name.substr(0, dot) + tag + name.substr(dot);
  return target.parent_path() / renamed;
}

bool entry_exists(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

std::expected<std::filesystem::path, vcs::VcsErrorKind> restore_file_copy(
    const GitRepoHandles& repo, std::string_view commit, std::string_view path,
    const vcs::CancelToken& token) {
  if (option_like(commit)) return std::unexpected(option_like_revision_error(commit));
  auto target = checked_worktree_path(repo.repo_dir, path);
  if (!target) return std::unexpected(message_error(target.error()));
  const auto folder = target->parent_path();
  if (auto ec = injected_fault("mkdir", folder))
    return std::unexpected(
        message_error("restore: mkdir " + folder.string() + ": " + ec.message()));
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec)
    return std::unexpected(
        message_error("restore: mkdir " + folder.string() + ": " + ec.message()));
  // Folders made just now are checked again: none may have become a link meanwhile.
  if (auto again = checked_worktree_path(repo.repo_dir, path); !again)
    return std::unexpected(message_error(again.error()));
  auto temp = create_temp_file(folder, ".qm2-restore.", ".tmp", {});
  if (!temp) return std::unexpected(io_error(temp.error()));
  const int fd = ::open(temp->path().c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(io_error({errno, std::generic_category()}));
  ::fchmod(fd, 0644);  // the temporary file is the owner's alone; the copy is a plain file
  std::error_code write_error = injected_fault("write", *target);
  auto cmd = make(repo, {"cat-file", "--filters", std::string(commit) + ":" + std::string(path)},
                  GitLockMode::Unlocked);
  auto out = run_git_command_to_sink(std::move(cmd), token, [&](std::string_view bytes) {
    while (!write_error && !bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        write_error = {errno, std::generic_category()};
        break;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  });
  ::close(fd);
  if (!out) return std::unexpected(std::move(out.error()));
  if (write_error)
    return std::unexpected(
        message_error("restore: write " + target->string() + ": " + write_error.message()));
  for (int n = 0;; ++n) {
    const auto candidate = n == 0 ? *target : numbered_copy(*target, n);
    if (entry_exists(candidate)) continue;
    // link() never replaces: a name taken since the test is skipped, not overwritten.
    if (::link(temp->path().c_str(), candidate.c_str()) == 0) return candidate;
    if (errno != EEXIST)
      return std::unexpected(
          message_error("restore: write " + candidate.string() + ": " +
                        std::error_code(errno, std::generic_category()).message()));
  }
}

std::expected<void, vcs::VcsErrorKind> add_path(const GitRepoHandles& repo, std::string_view path,
                                                const vcs::CancelToken& token) {
  auto out = run(make_literal(repo, {"add", "--", std::string(path)}), token);
  if (!out) return std::unexpected(check_git_output(std::move(out.error())));
  return {};
}

}  // namespace qm2::git
