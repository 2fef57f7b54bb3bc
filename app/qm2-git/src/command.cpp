/*
 * Builds git commands and turns them into child processes. The git_command_ functions take a
 * GitCommand by value and return it changed, so calls can be chained; nothing runs here.
 * apply_git_environment then joins the command with its GitContext, whose settings travel as
 * numbered GIT_CONFIG_ variables rather than arguments. Order matters throughout, as a later
 * setting overrides an earlier one.
 */
#include "qm2-git/command.hpp"

#include <cstdlib>

#include "facilities/text/utf8_lossy.hpp"

namespace qm2::git {
namespace {

using facilities::text::path_to_utf8_lossy;

// An unknown version counts as too old, so core.fsmonitor is then set neither to true nor to false
// by the context's own settings.
bool version_at_least_2_37(const GitContext& c) {
  if (!c.git_version) return false;
  const auto [major, minor] = *c.git_version;
  return major > 2 || (major == 2 && minor >= 37);
}

}  // namespace

GitCommand git_command_new(std::shared_ptr<const GitContext> context,
                           std::filesystem::path repo_dir, GitRunLock run_lock) {
  GitCommand cmd;
  cmd.context = std::move(context);
  cmd.repo_dir = std::move(repo_dir);
  cmd.run_lock = std::move(run_lock);
  return cmd;
}

GitCommand git_command_arg(GitCommand cmd, std::string_view arg) {
  cmd.args.emplace_back(arg);
  return cmd;
}

GitCommand git_command_arg_owned(GitCommand cmd, std::string arg) {
  cmd.args.push_back(std::move(arg));
  return cmd;
}

GitCommand git_command_huge_pages(GitCommand cmd) {
  constexpr const char* kName = "GLIBC_TUNABLES";
  constexpr const char* kTunable = "glibc.malloc.hugetlb=1";
  std::optional<std::string> current;
  // Looks where the child's value can come from, the last found winning: this process, the changes
  // made for children, then the command's own variables.
  if (const char* ours = std::getenv(kName)) current = ours;
  for (const auto& change : facilities::process::inherited_env_changes())
    if (change.name == kName) current = change.value;
  for (const auto& [name, value] : cmd.env)
    if (name == kName) current = value;
  // A choice of the tunable already made (by the user) stands.
  if (current && current->find("glibc.malloc.hugetlb=") != std::string::npos) return cmd;
  std::string value(kTunable);
  // The variable is a list separated by colons, so other tunables are kept: "a=1" becomes
  // "a=1:glibc.malloc.hugetlb=1".
  if (current && !current->empty()) value = *current + ":" + value;
  return git_command_env_owned(std::move(cmd), kName, std::move(value));
}

GitCommand git_command_env(GitCommand cmd, std::string_view name, std::string_view value) {
  cmd.env.emplace_back(std::string(name), std::string(value));
  return cmd;
}

GitCommand git_command_env_owned(GitCommand cmd, std::string_view name, std::string value) {
  cmd.env.emplace_back(std::string(name), std::move(value));
  return cmd;
}

GitCommand git_command_allow_exit_codes(GitCommand cmd, const std::vector<std::uint32_t>& codes) {
  cmd.allowed_exit_codes.insert(cmd.allowed_exit_codes.end(), codes.begin(), codes.end());
  return cmd;
}

std::string shell_single_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

// Appends one numbered pair: with a count of "2" it writes GIT_CONFIG_KEY_2 and GIT_CONFIG_VALUE_2
// and raises the count to "3". A missing or unreadable count is taken as 0, so numbering starts
// afresh.
void add_git_config_override(std::map<std::string, std::string>& env, std::string_view key,
                             std::string_view value) {
  std::uint64_t n = 0;
  if (auto it = env.find("GIT_CONFIG_COUNT"); it != env.end()) {
    std::string_view digits = it->second;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    bool ok = !digits.empty();
    std::uint64_t v = 0;
    for (char c : digits) {
      // The bound is tested before the multiplication, so v * 10 + 9 cannot overflow.
      if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) {
        ok = false;
        break;
      }
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (ok) n = v;
  }
  env["GIT_CONFIG_KEY_" + std::to_string(n)] = std::string(key);
  env["GIT_CONFIG_VALUE_" + std::to_string(n)] = std::string(value);
  env["GIT_CONFIG_COUNT"] = std::to_string(n + 1);
}

std::map<std::string, std::string> git_config_environment(const GitContext& c) {
  std::map<std::string, std::string> env;
  env["GIT_EXEC_PATH"] = path_to_utf8_lossy(c.exec_path);
  env["GIT_LFS_FORCE_PROGRESS"] = "1";
  const auto folder = c.git_executable.parent_path();
  if (!folder.empty()) {
    const char* old = std::getenv("PATH");
    const std::string folder_text = path_to_utf8_lossy(folder);
    // The old search path is kept behind git's folder only when it is not empty and is valid
    // UTF-8. An empty one would leave a trailing ":", which means the current directory.
    if (old != nullptr && *old != '\0' && facilities::text::is_valid_utf8(old)) {
      env["PATH"] = folder_text + ":" + old;
    } else {
      env["PATH"] = folder_text;
    }
  }
  if (c.ssh_key) {
    // Git runs this through its shell: single quotes keep every character of the path
    // literal, where double quotes would still expand "$(...)" and backquotes.
    env["GIT_SSH_COMMAND"] = "ssh -i " + shell_single_quote(path_to_utf8_lossy(*c.ssh_key));
  }
  if (c.disable_signing) {
    add_git_config_override(env, "commit.gpgsign", "false");
    add_git_config_override(env, "tag.gpgsign", "false");
  }
  add_git_config_override(env, "lfs.allowincompletepush", "0");
  add_git_config_override(env, "credential.https://dev.azure.com.usehttppath", "true");
  if (c.long_paths) add_git_config_override(env, "core.longpaths", "true");
  if (c.credential_helper) {
    // A "!" helper is run by the shell; quoted as the ssh key is.
    add_git_config_override(env, "credential.helper",
                            "!" + shell_single_quote(path_to_utf8_lossy(*c.credential_helper)));
  }
  // The override, when there is one, wins over the stored flag and is read anew for each command
  // built.
  const bool many = c.many_files_override ? c.many_files_override->load() : c.many_files;
  if (many) {
    add_git_config_override(env, "feature.manyFiles", "true");
    if (version_at_least_2_37(c) && c.fsmonitor)
      add_git_config_override(env, "core.fsmonitor", "true");
    add_git_config_override(env, "checkout.workers", "1");
  }
  // Turned off explicitly, even without the many-files settings, so that a value in the user's
  // configuration does not apply.
  if (version_at_least_2_37(c) && !c.fsmonitor)
    add_git_config_override(env, "core.fsmonitor", "false");
  // Comes last because git takes the last value of a single-valued key: extra entries override the
  // settings above.
  for (const auto& [k, v] : c.extra_config) add_git_config_override(env, k, v);
  return env;
}

facilities::process::Command apply_git_environment(const GitCommand& cmd) {
  // Stands in for a command without a context, so the code below needs no null checks.
  static const GitContext empty_context;
  const GitContext& ctx = cmd.context ? *cmd.context : empty_context;
  facilities::process::Command child(ctx.git_executable);
  child.args.reserve(cmd.args.size() + 2);
  // Options for git itself must stand before the subcommand, which is the first of the command's
  // own arguments. With this one, paths with non-ASCII characters are printed without octal
  // escapes.
  child.args.push_back("-c");
  child.args.push_back("core.quotepath=false");
  child.args.insert(child.args.end(), cmd.args.begin(), cmd.args.end());
  child.cwd = cmd.repo_dir;
  for (auto& [k, v] : git_config_environment(ctx)) child.set_env(k, v);
  // Keeps a reading command such as status from taking the index lock just to refresh the index.
  if (cmd.lock_mode == GitLockMode::LockedReadOnly) child.set_env("GIT_OPTIONAL_LOCKS", "0");
  child.set_env("LC_ALL", "C.UTF-8");
  // LANGUAGE can outrank LC_ALL when messages are translated, so it has to go for git's messages
  // to stay in English.
  child.unset_env("LANGUAGE");
  // Git fails instead of waiting for a user name or password at a terminal.
  child.set_env("GIT_TERMINAL_PROMPT", "0");
  // The command's own variables replace those set above, but not GIT_LFS_FORCE_PROGRESS, which is
  // set again afterwards.
  for (const auto& [k, v] : cmd.env) child.set_env(k, v);
  child.set_env("GIT_LFS_FORCE_PROGRESS", "1");
  child.stdin_mode = facilities::process::Stdio::Null;
  child.stdout_mode = facilities::process::Stdio::Pipe;
  child.stderr_mode = facilities::process::Stdio::Pipe;
  return child;
}

// An unset PATH is searched as an empty one; a failed search comes back as BinaryNotFound.
std::expected<std::filesystem::path, vcs::VcsErrorKind> find_git_on_path() {
  const char* path = std::getenv("PATH");
  if (auto found = facilities::process::find_executable("git", path ? path : "")) return *found;
  return std::unexpected(
      vcs::VcsErrorKind{vcs::VcsErrorKind::BinaryNotFound{"git not found in PATH"}});
}

}  // namespace qm2::git
