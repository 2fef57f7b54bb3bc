#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/terminal.hpp"

namespace desktop {

// The integrated terminal's start-up files: a folder of ours per shell ("pwsh", "bash") with
// the completion scripts and bash's rcfile, so the shell runs the user's configuration first
// and then puts our tool folders back at the front of PATH and loads the completions.

struct IntegrationOptions {
  // The program's resource folder (the Vorn tools and the bundled Git below it), if any.
  std::optional<std::filesystem::path> resource_dir;
  // Who must own the integration folder: the user the shells run as.
  uid_t owner = ::getuid();
  // Bounds of the Vorn tool's completion run: its time and its output.
  std::chrono::milliseconds completion_timeout{10'000};
  std::size_t completion_limit = 1 << 20;
};

// resource_dir/vorn when it holds the tool "vorn" (an existing non-directory).
std::optional<std::filesystem::path> find_vorn_tools_dir(
    const std::optional<std::filesystem::path>& resource_dir);
// The bytes of the first readable of resource_dir/git/mingw64/share/bash-completion/
// completions/git, resource_dir/git/share/bash-completion/completions/git and
// /usr/share/bash-completion/completions/git.
std::optional<std::string> git_completion_script(
    const std::optional<std::filesystem::path>& resource_dir);
// The standard output of `tools_dir/vorn completions <shell>` when it exits 0 within the
// options' time and output bounds; on time-out its process group is ended and reaped.
std::optional<std::string> vorn_completion_script(const std::filesystem::path& tools_dir,
                                                  std::string_view shell,
                                                  const IntegrationOptions& options);
// $XDG_RUNTIME_DIR/qm2-terminal-<shell>, else $TMPDIR (or /tmp)/qm2-terminal-<uid>-<shell>;
// created 0700. Refused (error text) unless it is a real folder (no link), owned by
// `options.owner`, with mode 0700: a folder another user made would have its files run by
// our shells.
std::expected<std::filesystem::path, std::string> make_shell_rc_dir(
    std::string_view shell, const IntegrationOptions& options);
// Writes `bytes` to "<name>.<pid>.<counter>.tmp" beside `target`, then renames it over the
// target; a failed rename removes the temporary file.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                       std::string_view bytes);
// May replace (bash) or extend (PowerShell) the profile's arguments so that the shell runs
// the staged files; a plain shell, or nothing to stage, leaves it as it is. A failure ends
// the staging with the profile unchanged (files written before it stay). Reports nothing.
void stage_shell_integration(ShellProfile& profile, bool prefix_empty,
                             const IntegrationOptions& options);

// The PowerShell "-Command" text that loads the staged scripts of `dir`.
std::string powershell_command_text(const std::filesystem::path& dir);
extern const char* const kBashRcfile;
// Appended to Git's completion script.
extern const char* const kGitCompletionSnippet;

}  // namespace desktop
