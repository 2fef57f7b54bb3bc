#include "qm2-operations/folder_probe.hpp"

#include <fstream>
#include <sstream>

#include "facilities/text/white_space.hpp"
#include "qm2-git/runner.hpp"

namespace qm2::operations {

namespace fs = std::filesystem;
using facilities::text::trim_white_space;

std::optional<std::string> read_vorn_remote_url(const fs::path& working_copy) {
  const auto marker = vcs::find_workspace_marker(working_copy);
  if (!marker) return std::nullopt;
  std::ifstream in(*marker / "config.toml", std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view t = trim_white_space(line);
    if (!t.starts_with("remote_url")) continue;
    // The key must match whole: "remote_url_backup = ..." is another key.
    std::string_view rest = trim_white_space(t.substr(10));
    if (rest.empty() || rest.front() != '=') continue;
    std::string_view value = trim_white_space(rest.substr(1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> read_vorn_server_url(const fs::path& working_copy) {
  auto url = read_vorn_remote_url(working_copy);
  if (url && (*url == kLocalVornServerUrl || *url == kLocalVornRepositoryUrl)) return std::nullopt;
  return url;
}

FolderProbe probe_folder(const fs::path& folder,
                         std::shared_ptr<const git::GitContext> git_context) {
  FolderProbe probe;
  if (auto kind = vcs::detect_vcs(folder)) {
    probe.vcs = *kind;
    if (*kind == vcs::VcsKind::Vorn) {
      probe.remote_url = read_vorn_remote_url(folder);
    } else if (git_context) {
      git::GitCommand cmd;
      cmd.args = {"remote", "get-url", "origin"};
      cmd.repo_dir = folder;
      cmd.context = std::move(git_context);
      cmd.lock_mode = git::GitLockMode::Unlocked;
      if (auto out = git::run_git_command(std::move(cmd), vcs::CancelToken())) {
        std::string_view url = trim_white_space(out->stdout_text);
        if (!url.empty()) probe.remote_url = std::string(url);
      }
    }
  }
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  probe.empty = ec || it == fs::directory_iterator();
  return probe;
}

}  // namespace qm2::operations
