/*
 * Prepares a bash or PowerShell session to start with the app's tool directories first on PATH and
 * with completion scripts loaded. stage_shell_integration drives the rest: it gathers the scripts
 * in memory, gets a private folder from make_shell_rc_dir, writes the files there, and only then
 * points the profile's arguments at them. The PATH prefix itself travels in the _QM2_PATH_PREFIX
 * environment variable, which both startup texts read when the shell runs. A failed step ends the
 * staging quietly with the profile's arguments unchanged.
 */
#include "desktop/terminal_integration.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include <facilities/process/child.hpp>
#include <facilities/process/run.hpp>

namespace desktop {

namespace fs = std::filesystem;
namespace proc = facilities::process;

// Bash reads this instead of ~/.bashrc when started with --rcfile, so it has to source the user's
// files itself. PATH is rebuilt rather than just prefixed, so that no directory of the prefix
// appears twice: prefix /a:/b with PATH /usr/bin:/a:/bin gives /a:/b:/usr/bin:/bin.
const char* const kBashRcfile =
    R"qmrc(# QM2 integrated terminal: load the user's config, then apply ours on top.
if [ -r "$HOME/.bash_profile" ]; then . "$HOME/.bash_profile"
elif [ -r "$HOME/.bash_login" ]; then . "$HOME/.bash_login"
elif [ -r "$HOME/.profile" ]; then . "$HOME/.profile"
fi
[ -r "$HOME/.bashrc" ] && . "$HOME/.bashrc"
# QM2 integrated terminal: the app's bundled tools win over the config above.
if [ -n "${_QM2_PATH_PREFIX:-}" ]; then
  _qm2_prefix="$_QM2_PATH_PREFIX"
  # Git Bash: $PATH here is POSIX-form and ':'-separated, so the ';'-joined
  # Windows directories have to be converted before they can be prepended.
  if command -v cygpath >/dev/null 2>&1; then
    _qm2_prefix="$(cygpath -p -u "$_qm2_prefix")"
  fi
  _qm2_rest=""
  _qm2_tail="$PATH"
  while [ -n "$_qm2_tail" ]; do
    _qm2_dir="${_qm2_tail%%:*}"
    case "$_qm2_tail" in *:*) _qm2_tail="${_qm2_tail#*:}" ;; *) _qm2_tail="" ;; esac
    case ":$_qm2_prefix:" in
      *":$_qm2_dir:"*) ;;
      *) _qm2_rest="${_qm2_rest:+$_qm2_rest:}$_qm2_dir" ;;
    esac
  done
  export PATH="${_qm2_prefix}${_qm2_rest:+:$_qm2_rest}"
  unset _qm2_prefix _qm2_rest _qm2_tail _qm2_dir
fi
# completions staged next to this rcfile (git, vorn, ...), sourced after the
# user's config so ours win any conflicting `complete`.
_qm2_dir="$(dirname "${BASH_SOURCE[0]}")"
for _qm2_f in "$_qm2_dir"/*.bash; do [ -r "$_qm2_f" ] && . "$_qm2_f"; done
unset _qm2_dir _qm2_f
)qmrc";

// Must follow the git completion script, since it copies that script's __git_wrap__git_main under
// a new name before redefining it. If the copy fails, the original function stays in place. The
// leading newline keeps the snippet apart from a script that lacks a final one.
const char* const kGitCompletionSnippet = R"qmgit(
# QM2 integrated terminal: cache `git <TAB>` command list (skip the per-TAB PATH scan).
if declare -F __git_wrap__git_main >/dev/null 2>&1 \
   && eval "__qm2_git_main_orig() $(declare -f __git_wrap__git_main | tail -n +2)" 2>/dev/null \
   && declare -F __qm2_git_main_orig >/dev/null 2>&1; then
  __git_wrap__git_main() {
    [ -n "${GIT_TESTING_PORCELAIN_COMMAND_LIST:-}" ] || \
      export GIT_TESTING_PORCELAIN_COMMAND_LIST="$(git --list-cmds=list-mainporcelain,others,nohelpers,alias,list-complete,config 2>/dev/null)"
    __qm2_git_main_orig "$@"
  }
fi
)qmgit";

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Follows symbolic links, so a link to a file passes and a dangling one fails. Whatever exists and
// is not a directory counts.
bool is_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// An empty file gives an empty string, which callers can tell from the nullopt of a failed open.
std::optional<std::string> read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return out;
}

// Only a value starting with a slash is taken; unset, empty and relative values all give the
// fallback.
std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v == '/' ? v : fallback;
}

// Doubles each single quote, PowerShell's escape inside a single-quoted string: it's becomes
// it''s. The caller supplies the surrounding quotes.
std::string powershell_single_quoted(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

// Together with the process id, this keeps temporary names apart between threads and between
// processes.
std::atomic<std::uint64_t> g_write_counter{0};

}  // namespace

std::optional<fs::path> find_vorn_tools_dir(const std::optional<fs::path>& resource_dir) {
  if (!resource_dir) return std::nullopt;
  const fs::path dir = *resource_dir / "vorn";
  if (!is_file(dir / "vorn")) return std::nullopt;
  return dir;
}

// Bundled copies are tried before the system one. A file that exists but cannot be read does not
// end the search.
std::optional<std::string> git_completion_script(const std::optional<fs::path>& resource_dir) {
  std::vector<fs::path> places;
  if (resource_dir) {
    places.push_back(*resource_dir / "git" / "mingw64/share/bash-completion/completions/git");
    places.push_back(*resource_dir / "git" / "share/bash-completion/completions/git");
  }
  places.push_back("/usr/share/bash-completion/completions/git");
  for (const auto& p : places)
    if (is_file(p))
      if (auto bytes = read_whole(p)) return bytes;
  return std::nullopt;
}

// Runs the tool to print its own completions, bounded by both a time limit and a size limit.
std::optional<std::string> vorn_completion_script(const fs::path& tools_dir, std::string_view shell,
                                                  const IntegrationOptions& options) {
  proc::Command cmd(tools_dir / "vorn");
  cmd.arg("completions").arg(std::string(shell));
  cmd.stderr_mode = proc::Stdio::Null;
  auto child = proc::spawn(cmd);
  if (!child) return std::nullopt;
  std::string out;
  bool too_long = false;
  const proc::DriveResult end = proc::drive(
      *child, {},
      [&](proc::StreamId id, std::string_view chunk) {
        if (id != proc::StreamId::Stdout || too_long) return;
        // The limit is inclusive: with a limit of 100 and 90 bytes held, a chunk of 10 is kept,
        // while one of 11 discards everything and makes later chunks be ignored.
        if (out.size() + chunk.size() > options.completion_limit) {
          too_long = true;
          out.clear();
          out.shrink_to_fit();
          return;
        }
        out.append(chunk);
      },
      proc::Limits{nullptr, facilities::runtime::Clock::now() + options.completion_timeout});
  // Partial output is dropped, because the shell would source a script that was cut short.
  if (end.end != proc::DriveEnd::Finished || too_long || !end.status || !end.status->success())
    return std::nullopt;
  return out;
}

std::expected<fs::path, std::string> make_shell_rc_dir(std::string_view shell,
                                                       const IntegrationOptions& options) {
  fs::path dir;
  // The runtime directory needs no user in the folder name, but the temporary directory may be
  // shared. There, owner 1000 and bash give /tmp/qm2-terminal-1000-bash.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/')
    dir = fs::path(runtime) / ("qm2-terminal-" + std::string(shell));
  else
    dir = fs::path(env_or("TMPDIR", "/tmp")) /
          ("qm2-terminal-" + std::to_string(options.owner) + "-" + std::string(shell));
  // An existing folder is accepted here because later terminals reuse it; the checks below decide
  // whether it will do.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected("cannot create " + dir.string() + ": " + errno_text(errno));
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link to a folder fails the directory test below
  // instead of being followed.
  if (::lstat(dir.c_str(), &st) != 0)
    return std::unexpected("cannot examine " + dir.string() + ": " + errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(dir.string() + " is not a folder");
  if (st.st_uid != options.owner) return std::unexpected(dir.string() + " belongs to another user");
  // The mask includes the setuid, setgid and sticky bits, so the mode must be exactly 0700; 0750
  // is refused.
  if ((st.st_mode & 07777) != 0700)
    return std::unexpected(dir.string() + " is open to other users");
  return dir;
}

// Writes beside the target and renames over it, so a shell opening the target sees the old content
// or the new, but no half-written mix.
std::expected<void, std::string> write_file_atomically(const fs::path& target,
                                                       std::string_view bytes) {
  fs::path tmp = target;
  // For target rcfile, process 42 and counter 0, the name is rcfile.42.0.tmp. The .tmp ending
  // keeps unfinished files out of the *.bash and *.ps1 patterns the shells load.
  tmp += "." + std::to_string(::getpid()) + "." + std::to_string(g_write_counter.fetch_add(1)) +
         ".tmp";
  // O_EXCL makes the open fail if the name already exists, even as a link.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("cannot write " + tmp.string() + ": " + errno_text(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close and unlink may overwrite errno.
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected("cannot write " + tmp.string() + ": " + errno_text(err));
    }
    // A write may take fewer bytes than asked; the loop goes on from there.
    done += static_cast<std::size_t>(n);
  }
  // Close can report a write error that came late, so the target is replaced only after it
  // succeeds.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected("cannot write " + tmp.string() + ": " + errno_text(err));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected("cannot replace " + target.string() + ": " + errno_text(err));
  }
  return {};
}

// Builds the text for -Command. It puts the prefix first and drops its duplicates from PATH, then
// dot-sources the staged scripts. Those load only under the listed execution policies; under
// Restricted each one would fail with an error at startup.
std::string powershell_command_text(const fs::path& dir) {
  return std::string(
             "if ($env:_QM2_PATH_PREFIX) { $sep = [IO.Path]::PathSeparator; $pre = "
             "$env:_QM2_PATH_PREFIX.Split($sep); $env:PATH = (@($pre) + @($env:PATH.Split($sep) "
             "| Where-Object { $pre -notcontains $_ })) -join $sep }") +
         "; " +
         "$qm2Policy = try { \"$(Get-ExecutionPolicy)\" } catch { '' }; if "
         "(@('RemoteSigned','Unrestricted','Bypass') -contains $qm2Policy)" +
         " { Get-ChildItem -LiteralPath '" + powershell_single_quoted(dir.string()) +
         "' -Filter *.ps1 | ForEach-Object { . $_.FullName } }";
}

void stage_shell_integration(ShellProfile& profile, bool prefix_empty,
                             const IntegrationOptions& options) {
  if (profile.kind == ShellKind::Plain) return;
  const bool bash = profile.kind == ShellKind::Bash;
  std::vector<std::pair<std::string, std::string>> scripts;
  if (bash) {
    if (auto git = git_completion_script(options.resource_dir))
      scripts.emplace_back("git", *git + kGitCompletionSnippet);
  }
  if (auto tools = find_vorn_tools_dir(options.resource_dir)) {
    if (auto vorn = vorn_completion_script(*tools, bash ? "bash" : "powershell", options))
      scripts.emplace_back("vorn", std::move(*vorn));
  }
  // With no scripts and no prefix there is nothing to add, so no folder is made and the shell
  // starts as configured.
  if (scripts.empty() && prefix_empty) return;
  auto dir = make_shell_rc_dir(bash ? "bash" : "pwsh", options);
  if (!dir) return;
  for (const auto& [name, bytes] : scripts) {
    // Each write checks the folder again: it may have been swapped since.
    if (!make_shell_rc_dir(bash ? "bash" : "pwsh", options)) return;
    if (!write_file_atomically(*dir / (name + (bash ? ".bash" : ".ps1")), bytes)) return;
  }
  // PowerShell gets no startup file. -Command consumes the arguments after it, so these go at the
  // end, and -NoExit keeps the session open once the text has run.
  if (!bash) {
    profile.args.insert(profile.args.end(), {"-NoExit", "-Command", powershell_command_text(*dir)});
    return;
  }
  if (!make_shell_rc_dir("bash", options)) return;
  if (!write_file_atomically(*dir / "rcfile", kBashRcfile)) return;
  // Set only once the rcfile exists. The old arguments are replaced because a login flag among
  // them would make bash ignore --rcfile.
  profile.args = {"--rcfile", (*dir / "rcfile").string(), "-i"};
}

}  // namespace desktop
