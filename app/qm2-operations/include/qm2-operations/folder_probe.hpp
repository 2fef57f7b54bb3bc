#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qm2-git/command.hpp"
#include "qm2-vcs/vcs_kind.hpp"

namespace qm2::operations {

struct FolderProbe {
  std::optional<std::string> remote_url;
  // Where remote_url was read, for messages: "remote_url in <the configuration file>", or
  // "the URL of the Git remote origin of <folder>". Empty without a remote.
  std::string remote_source;
  bool empty = true;                // no entries, or the folder cannot be listed
  std::optional<vcs::VcsKind> vcs;  // none: no recognised repository
};

// What a folder holds: its system, its remote (Vorn: the state folder's configuration; Git:
// `git remote get-url origin` when a Git context is given) and whether it is empty. Only
// reads. Blocking (runs `git`); never fails.
FolderProbe probe_folder(const std::filesystem::path& folder,
                         std::shared_ptr<const git::GitContext> git_context);

// The probe's texts that a project's row would keep (its remote address) as valid UTF-8, or
// the error that names where the text was read and shows it with the replacement character:
// kept, such a text would fail every later answer that writes the row out. Every command that
// stores what it probed checks this before it changes anything.
std::expected<void, std::string> check_probe_texts(const FolderProbe& probe);

// The `remote_url` of the Vorn state folder's "config.toml" (vcs::find_workspace_marker): the
// first line that, trimmed, is the key, optional white space and "="; the text after the "=",
// trimmed and stripped of double quotes at both ends (a longer key is another key and is
// skipped). None without the folder, when unreadable, without such a line or when its value
// is empty (later lines are not read then).
std::optional<std::string> read_vorn_remote_url(const std::filesystem::path& working_copy);

// The address a new local Vorn repository is created with. It names no server: nothing
// listens there. The repository's "config.toml" keeps its server part, kLocalVornServerUrl.
inline constexpr std::string_view kLocalVornRepositoryUrl = "vorn://127.0.0.1/local";
inline constexpr std::string_view kLocalVornServerUrl = "vorn://127.0.0.1";

// The Vorn server of the working copy: read_vorn_remote_url, but none for a local
// repository's placeholder address (either form).
std::optional<std::string> read_vorn_server_url(const std::filesystem::path& working_copy);

}  // namespace qm2::operations
