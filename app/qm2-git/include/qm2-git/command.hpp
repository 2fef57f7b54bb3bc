#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "facilities/process/command.hpp"
#include "facilities/runtime/mutex.hpp"
#include "qm2-vcs/vcs_error.hpp"

namespace qm2::git {

// Whether a run takes the repository's run lock.
enum class GitLockMode : std::uint8_t {
  Locked = 0,          // waits for the lock and holds it until the process has ended
  LockedReadOnly = 1,  // as Locked, and the child takes no optional lock (GIT_OPTIONAL_LOCKS=0)
  Unlocked = 2,        // neither waits for nor takes the lock
};

// The repository's run lock: guards nothing but the right to run, serves waiters in arrival
// order. Copies share the lock.
using GitRunLock = facilities::runtime::Mutex<std::monostate>;

// The repository's Git context: where the executable and the environment come from. Shared
// read-only by every command of a repository; only `many_files_override` may change meanwhile.
struct GitContext {
  std::filesystem::path git_executable = "git";
  std::filesystem::path exec_path;
  std::vector<std::pair<std::string, std::string>> extra_config;
  std::optional<std::filesystem::path> credential_helper;
  std::optional<std::filesystem::path> ssh_key;
  bool long_paths = false;
  // When present, decides the many-files choice at every assembly.
  std::shared_ptr<std::atomic<bool>> many_files_override;
  bool many_files = false;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> git_version;
  bool disable_signing = false;
  bool fsmonitor = false;
};

// One `git` invocation being built; moved into a runner.
struct GitCommand {
  std::vector<std::string> args;
  std::filesystem::path repo_dir;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::uint32_t> allowed_exit_codes;
  std::optional<std::chrono::nanoseconds> timeout;
  std::shared_ptr<const GitContext> context;
  GitRunLock run_lock;
  GitLockMode lock_mode = GitLockMode::Locked;
};

GitCommand git_command_new(std::shared_ptr<const GitContext> context,
                           std::filesystem::path repo_dir, GitRunLock run_lock);
GitCommand git_command_arg(GitCommand cmd, std::string_view arg);
GitCommand git_command_arg_owned(GitCommand cmd, std::string arg);
GitCommand git_command_env(GitCommand cmd, std::string_view name, std::string_view value);
GitCommand git_command_env_owned(GitCommand cmd, std::string_view name, std::string value);
GitCommand git_command_allow_exit_codes(GitCommand cmd, const std::vector<std::uint32_t>& codes);
// Asks the child's allocator for transparent huge pages: glibc's malloc tunable
// "glibc.malloc.hugetlb=1" is added to the GLIBC_TUNABLES the child would get (ours, or the
// command's own), unless they already choose that tunable; other C libraries ignore it. For
// a command that holds a whole large object in memory (cat-file --filters inflates the blob
// before writing a byte): faulting in its buffer 4 KiB at a time is about half of its time
// then. What git writes does not change.
GitCommand git_command_huge_pages(GitCommand cmd);

// The child process a runner starts for `cmd`: the context's executable with "-c"
// "core.quotepath=false" and the arguments, in `repo_dir`, with the context's variables, then
// GIT_OPTIONAL_LOCKS=0 (LockedReadOnly), the untranslated-output and no-prompt variables
// (LC_ALL=C.UTF-8, LANGUAGE removed, GIT_TERMINAL_PROMPT=0; our readers read git's English),
// the command's own pairs and GIT_LFS_FORCE_PROGRESS=1, later ones winning. Output and error
// are pipes; input is the null device.
facilities::process::Command apply_git_environment(const GitCommand& cmd);

// The variables every `git` child (and every terminal shell) gets from its context, with the
// configuration overrides as numbered GIT_CONFIG_KEY_n / GIT_CONFIG_VALUE_n pairs.
std::map<std::string, std::string> git_config_environment(const GitContext& context);

// Appends one override: pair n = the current GIT_CONFIG_COUNT (0 when absent or unreadable),
// then GIT_CONFIG_COUNT = n + 1.
void add_git_config_override(std::map<std::string, std::string>& env, std::string_view key,
                             std::string_view value);

// Wraps `text` in single quotes for a POSIX shell (a quote inside becomes '\'').
std::string shell_single_quote(std::string_view text);

// The first executable "git" along the ":"-split PATH; BinaryNotFound "git not found in PATH".
std::expected<std::filesystem::path, vcs::VcsErrorKind> find_git_on_path();

}  // namespace qm2::git
