#include "qm2-operations/folder_probe.hpp"

#include <fstream>
#include <sstream>

#include "facilities/text/utf8_lossy.hpp"
#include "facilities/text/white_space.hpp"
#include "qm2-git/runner.hpp"

namespace qm2::operations {

namespace fs = std::filesystem;
using facilities::text::path_to_utf8_lossy;
using facilities::text::trim_white_space;

namespace {

struct RemoteLine {
  std::string url;
  fs::path file;
};

std::optional<RemoteLine> read_remote_line(const fs::path& working_copy) {
  const auto marker = vcs::find_workspace_marker(working_copy);
  if (!marker) return std::nullopt;
  fs::path file = *marker / "config.toml";
  std::ifstream in(file, std::ios::binary);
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
    return RemoteLine{std::string(value), std::move(file)};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> read_vorn_remote_url(const fs::path& working_copy) {
  auto line = read_remote_line(working_copy);
  if (!line) return std::nullopt;
  return std::move(line->url);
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
      if (auto line = read_remote_line(folder)) {
        probe.remote_url = std::move(line->url);
        probe.remote_source = "remote_url in " + path_to_utf8_lossy(line->file);
      }
    } else if (git_context) {
      git::GitCommand cmd;
      cmd.args = {"remote", "get-url", "origin"};
      cmd.repo_dir = folder;
      cmd.context = std::move(git_context);
      cmd.lock_mode = git::GitLockMode::Unlocked;
      if (auto out = git::run_git_command(std::move(cmd), vcs::CancelToken())) {
        std::string_view url = trim_white_space(out->stdout_text);
        if (!url.empty()) {
          probe.remote_url = std::string(url);
          probe.remote_source = "the URL of the Git remote origin of " + path_to_utf8_lossy(folder);
        }
      }
    }
  }
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  probe.empty = ec || it == fs::directory_iterator();
  return probe;
}

std::expected<void, std::string> check_probe_texts(const FolderProbe& probe) {
  if (!probe.remote_url || facilities::text::is_valid_utf8(*probe.remote_url)) return {};
  return std::unexpected("The folder's remote address is not valid UTF-8: " + probe.remote_source +
                         " reads \"" + facilities::text::utf8_lossy(*probe.remote_url) + "\"");
}

}  // namespace qm2::operations
