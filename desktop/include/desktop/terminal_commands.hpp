#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/terminal.hpp"

namespace desktop {

class Call;

// The integrated terminal's commands. Each answers null or the error text.

// [{"id","label","is_default"}] in discovery order.
std::expected<nlohmann::ordered_json, std::string> body_terminal_list_profiles(Call& call);
// Starts the project's shell (closing an earlier one) in the project's folder, its output
// streamed over the call's channel by a thread of its own; records "terminal_opened".
std::expected<nlohmann::ordered_json, std::string> body_terminal_open(Call& call);
std::expected<nlohmann::ordered_json, std::string> body_terminal_write(Call& call);
std::expected<nlohmann::ordered_json, std::string> body_terminal_resize(Call& call);
std::expected<nlohmann::ordered_json, std::string> body_terminal_close(Call& call);

// The variables a shell gets over the program's environment, in the order they apply (a
// later one replaces an earlier one of the same name).
using TerminalEnvironment = std::vector<std::pair<std::string, std::string>>;

// The folders put in front of PATH: a Git project's git folder (of the git along PATH for a
// bare name), the program's own folder when it holds "qm", the Vorn tools folder.
std::vector<std::filesystem::path> terminal_path_prefix(
    const std::optional<std::filesystem::path>& git_executable,
    const std::optional<std::filesystem::path>& program_dir,
    const std::optional<std::filesystem::path>& vorn_tools_dir);
// The git pairs, then PATH (prefix, then `own_path`, ":"-joined; unset when both are empty),
// _QM2_PATH_PREFIX (when the prefix is not empty), QM2_TERMINAL=1 and QM2_CRASH_REPORTS
// ("0" only when crash reports are switched off).
TerminalEnvironment terminal_environment(const TerminalEnvironment& git_pairs,
                                         const std::vector<std::filesystem::path>& prefix,
                                         const std::optional<std::string>& own_path,
                                         bool crash_reports);

// Closes the project's earlier session, opens a pseudo-terminal of the size (0 counts as 1),
// starts the profile's program with its arguments in `cwd` with `env` over the program's
// environment, and registers the new session. The error is the TerminalError's text.
std::expected<std::shared_ptr<TerminalSession>, std::string> open_terminal_session(
    TerminalManager& terminals, const facilities::text::Uuid& project, const ShellProfile& profile,
    const std::filesystem::path& cwd, const TerminalEnvironment& env, std::uint16_t rows,
    std::uint16_t cols);

}  // namespace desktop
