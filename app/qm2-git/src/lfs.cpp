/*
 * Runs git lfs commands and reads the two text formats that go with them, pointer files and
 * attribute lines. Fetches go through run_lfs_lines, which starts the process itself so that each
 * output line can be parsed for progress while the command still runs. Short queries use
 * run_git_command and look at the finished output. Both lfs_prefetch overloads lead to
 * prefetch_through, which asks lfs_version whether the installed build takes a path list and
 * otherwise fetches everything. Attribute text is lower-cased when it is parsed, and the lookups
 * lower-case their argument too, so matching ignores case.
 */
#include "qm2-git/lfs.hpp"

#include <charconv>
#include <cstdlib>
#include <functional>

#include "facilities/process/run.hpp"
#include "facilities/text/lowercase.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "qm2-git/progress_parser.hpp"
#include "qm2-git/runner.hpp"
#include "regex.hpp"
#include "text_util.hpp"

namespace qm2::git {
namespace {

namespace proc = facilities::process;
using detail::trim_unicode_space;
using vcs::VcsErrorKind;

const detail::Regex& lfs_oid_pattern() {
  // Built once, on the first call, and shared from then on; C++ makes the initialisation of a
  // local static thread-safe.
  static const detail::Regex r("oid sha256:([0-9a-f]{64})");
  return r;
}

constexpr std::string_view kPointerVersion = "version https://git-lfs.github.com/spec/v1";

std::filesystem::path temp_folder() {
  const char* t = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty is treated like one that is not set.
  return t && *t ? std::filesystem::path(t) : std::filesystem::path("/tmp");
}

// Upper-case digits are refused too, so an id has just one accepted spelling.
bool lower_hex64(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

// Needs no repository, so it runs in the temp folder with a lock and a cancel token made here; the
// caller cannot cancel it.
std::expected<LfsVersion, VcsErrorKind> lfs_version(
    const std::shared_ptr<const GitContext>& context) {
  auto cmd = git_command_new(context, temp_folder(), GitRunLock());
  cmd.args = {"lfs", "version"};
  auto out = run_git_command(std::move(cmd), vcs::CancelToken());
  if (!out) return std::unexpected(std::move(out.error()));
  LfsVersion v;
  v.text = std::string(trim_unicode_space(out->stdout_text));
  // The mark in the version text is what turns on the path form in prefetch_through.
  v.custom_build = v.text.find("Quillmarrow") != std::string::npos;
  return v;
}

namespace {

using UpdateSink = std::function<void(vcs::ProgressUpdate)>;

// Starts the command, feeds input to it and passes progress from both output streams to report
// until it ends. Success means exit code 0; cancelling, a failed start and a non-zero code each
// come back as their own kind of error.
std::expected<void, VcsErrorKind> run_lfs_lines(const std::shared_ptr<const GitContext>& context,
                                                const std::filesystem::path& repo_dir,
                                                const std::vector<std::string>& args,
                                                std::optional<std::string> input,
                                                const vcs::CancelToken& token,
                                                const UpdateSink& report) {
  proc::Command c(context->git_executable);
  c.args = args;
  c.cwd = repo_dir;
  for (auto& [k, v] : git_config_environment(*context)) c.set_env(k, v);
  // Set after the config variables, so these values win. The fixed locale and the missing LANGUAGE
  // keep messages untranslated for the progress parser, and GIT_TERMINAL_PROMPT=0 makes git fail
  // instead of waiting for a password nobody can type.
  c.set_env("LC_ALL", "C.UTF-8").unset_env("LANGUAGE").set_env("GIT_TERMINAL_PROMPT", "0");
  // Without input the child gets a null stdin, so it cannot wait for data from ours.
  c.stdin_mode = input ? proc::Stdio::Pipe : proc::Stdio::Null;
  auto child = proc::spawn(c);
  if (!child)
    return std::unexpected(
        VcsErrorKind{VcsErrorKind::Io{vcs::IoFailure{child.error().error, child.error().message}}});
  // One splitter for each stream: chunks from stdout and stderr may arrive interleaved, and a
  // shared buffer would join halves of different lines.
  LineSplitter out, err;
  auto on_line = [&](const std::string& line) {
    for (auto& u : parse_git_progress_line(line)) report(std::move(u));
  };
  const auto r = proc::drive(
      *child, input.value_or(std::string()),
      [&](proc::StreamId id, std::string_view bytes) {
        (id == proc::StreamId::Stdout ? out : err).feed(bytes, on_line);
      },
      proc::Limits{&token, std::nullopt});
  // Both are closed before the result is judged, so lines handed over here are still reported when
  // the run failed or was cancelled.
  out.close(on_line);
  err.close(on_line);
  // A cancel is reported only when the child was really killed for it; otherwise the exit status
  // below decides.
  if (r.killed && r.end == proc::DriveEnd::Cancelled)
    return std::unexpected(VcsErrorKind{VcsErrorKind::Cancelled{}});
  if (!r.status)
    return std::unexpected(VcsErrorKind{VcsErrorKind::Io{vcs::IoFailure{r.error, {}}}});
  // A status without an exit code becomes -1, so it cannot pass for success.
  const int code = r.status->code.value_or(-1);
  if (code == 0) return {};
  return std::unexpected(VcsErrorKind{VcsErrorKind::CommandFailed{code, err.joined(), nullptr}});
}

// Holds relay by reference, so the returned sink must not outlive it. The callers here use it only
// within their own call.
UpdateSink relay_sink(const vcs::OperationContext& relay) {
  return
      [&relay](vcs::ProgressUpdate u) { vcs::progress_relay_send(relay.progress, std::move(u)); };
}

// The path form when the product's build takes it, else everything; true for the path form.
std::expected<bool, VcsErrorKind> prefetch_through(const vcs::CancelToken& token,
                                                   const UpdateSink& report,
                                                   const std::filesystem::path& repo_dir,
                                                   const std::vector<std::filesystem::path>& paths,
                                                   const std::shared_ptr<const GitContext>& context,
                                                   bool exclude) {
  auto version = lfs_version(context);
  if (!version) return std::unexpected(std::move(version.error()));
  // With no paths, or with no remote found below, control falls through to the plain fetch. A path
  // fetch that was started and failed returns its error and is not retried as a full one.
  if (version->custom_build && !paths.empty()) {
    if (auto remote = upstream_remote(context, repo_dir, token)) {
      auto [args, input] = lfs_path_fetch_args(*remote, "HEAD", exclude, paths);
      auto r = run_lfs_lines(context, repo_dir, args, std::move(input), token, report);
      if (!r) return std::unexpected(std::move(r.error()));
      return true;
    }
  }
  auto r = run_lfs_lines(context, repo_dir, {"lfs", "fetch"}, std::nullopt, token, report);
  if (!r) return std::unexpected(std::move(r.error()));
  return false;
}

}  // namespace

std::expected<void, VcsErrorKind> run_lfs_command(const std::shared_ptr<const GitContext>& context,
                                                  const std::filesystem::path& repo_dir,
                                                  const std::vector<std::string>& args,
                                                  std::optional<std::string> input,
                                                  const vcs::OperationContext& relay) {
  return run_lfs_lines(context, repo_dir, args, std::move(input), relay.token, relay_sink(relay));
}

std::expected<void, VcsErrorKind> lfs_fetch_all(const std::shared_ptr<const GitContext>& context,
                                                const std::filesystem::path& repo_dir,
                                                const vcs::OperationContext& relay) {
  return run_lfs_command(context, repo_dir, {"lfs", "fetch"}, std::nullopt, relay);
}

// Asks for the upstream of the current branch first: "origin/main" gives "origin". If there is no
// upstream, or its name has no slash as with a local branch, the first remote listed by git is
// taken; nothing is returned if there is none.
std::optional<std::string> upstream_remote(const std::shared_ptr<const GitContext>& context,
                                           const std::filesystem::path& repo_dir,
                                           const vcs::CancelToken& token) {
  auto cmd = git_command_new(context, repo_dir, GitRunLock());
  // Both commands here only read, so neither runs under the repository lock.
  cmd.lock_mode = GitLockMode::Unlocked;
  cmd.args = {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{u}"};
  if (auto out = run_git_command(std::move(cmd), token)) {
    const auto t = trim_unicode_space(out->stdout_text);
    const auto slash = t.find('/');
    // A slash at position 0 would give an empty remote name, so it is refused.
    if (slash != std::string_view::npos && slash > 0) return std::string(t.substr(0, slash));
  }
  auto remotes = git_command_new(context, repo_dir, GitRunLock());
  remotes.lock_mode = GitLockMode::Unlocked;
  remotes.args = {"remote"};
  auto out = run_git_command(std::move(remotes), token);
  if (!out) return std::nullopt;
  for (auto line : detail::split_lines(out->stdout_text)) {
    const auto t = trim_unicode_space(line);
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

// Returns the arguments together with the text for stdin. The paths travel through stdin, so their
// number does not lengthen the command line.
std::pair<std::vector<std::string>, std::string> lfs_path_fetch_args(
    std::string_view remote, std::string_view revision, bool exclude,
    const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> args = {
      "lfs", "fetch",  std::string(remote), std::string(revision), exclude ? "-X" : "-I",
      "*",   "--stdin"};
  std::string text;
  // A flag rather than the loop index, because skipped paths must not leave a separator behind.
  // The paths "a", "b\nc" and "d" give "a\nd\nflush".
  bool first = true;
  for (const auto& p : paths) {
    const auto t = facilities::text::path_to_utf8_lossy(p);
    // The list is split by line, so a name with a line break would be read as two paths.
    if (t.find_first_of("\r\n") != std::string::npos) continue;
    if (!first) text.push_back('\n');
    first = false;
    text += t;
  }
  text += "\nflush";
  return {std::move(args), std::move(text)};
}

// Unlike lfs_path_fetch_args, this puts the paths on the command line, each behind its own -I: "a"
// and "b" end the list with -I a -I b.
std::vector<std::string> lfs_include_fetch_args(std::string_view remote, std::string_view revision,
                                                const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> args = {"lfs", "fetch", std::string(remote), std::string(revision)};
  for (const auto& p : paths) {
    args.emplace_back("-I");
    args.push_back(facilities::text::path_to_utf8_lossy(p));
  }
  return args;
}

std::expected<bool, VcsErrorKind> lfs_prefetch(vcs::OperationContext relay,
                                               const std::filesystem::path& repo_dir,
                                               const std::vector<std::filesystem::path>& paths,
                                               const std::shared_ptr<const GitContext>& context,
                                               bool exclude) {
  // relay was taken by value and lives until this call returns, which keeps the reference inside
  // the sink valid.
  return prefetch_through(relay.token, relay_sink(relay), repo_dir, paths, context, exclude);
}

std::expected<bool, VcsErrorKind> lfs_prefetch(facilities::runtime::Sender<PrefetchProgress> report,
                                               const vcs::CancelToken& token,
                                               const std::filesystem::path& repo_dir,
                                               const std::vector<std::filesystem::path>& paths,
                                               const std::shared_ptr<const GitContext>& context,
                                               bool exclude) {
  // A full channel holds the fetch back; cancelling the operation lets it go on to its end.
  const auto to_channel = [&report, &token](vcs::ProgressUpdate u) {
    // The result of each send is dropped, so a failed send does not end the fetch. Updates that
    // are neither text nor a percentage are still passed on, as other().
    if (auto* m = std::get_if<vcs::ProgressUpdate::Message>(&u.value))
      (void)report.send(PrefetchProgress::line(std::move(m->text)), token);
    else if (auto* p = std::get_if<vcs::ProgressUpdate::Percent>(&u.value))
      (void)report.send(PrefetchProgress::share(p->value), token);
    else
      (void)report.send(PrefetchProgress::other(), token);
  };
  return prefetch_through(token, to_channel, repo_dir, paths, context, exclude);
}

// Returns nothing unless the bytes begin with the version line and hold both an oid line and a
// valid size line, in either order. The digits of the oid are not checked here; lfs_object_path
// does that.
std::optional<LfsPointer> parse_lfs_pointer(std::string_view bytes) {
  // The cheap prefix test comes first, so ordinary file contents are turned away without a UTF-8
  // scan of all the bytes.
  if (bytes.size() < kPointerVersion.size() ||
      bytes.substr(0, kPointerVersion.size()) != kPointerVersion) {
    return std::nullopt;
  }
  if (!facilities::text::is_valid_utf8(bytes)) return std::nullopt;
  std::optional<std::string> oid;
  std::uint64_t size = 0;
  bool has_size = false;
  for (auto line : detail::split_lines(bytes)) {
    if (line.size() >= 11 && line.starts_with("oid sha256:")) {
      oid = "sha256:" + std::string(trim_unicode_space(line.substr(11)));
    } else if (line.size() >= 5 && line.starts_with("size ")) {
      auto t = trim_unicode_space(line.substr(5));
      if (t.starts_with('+')) t.remove_prefix(1);
      std::uint64_t v = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      // The whole rest of the line must be a number: "size 120" gives 120, "size 12x" gives none.
      // If the line is repeated, the last one decides, even when it is the bad one.
      has_size = !t.empty() && ec == std::errc() && p == t.data() + t.size();
      size = has_size ? v : 0;
    }
  }
  if (!oid || !has_size) return std::nullopt;
  return LfsPointer{*oid, size};
}

// Finds the id anywhere in the text and returns the 64 digits without the "sha256:" prefix, which
// parse_lfs_pointer keeps.
std::optional<std::string> lfs_pointer_oid(std::string_view text) {
  auto m = lfs_oid_pattern().match(text);
  if (!m) return std::nullopt;
  return std::string(*(*m)[1]);
}

// Takes the id with or without its prefix. An id starting with "ab12" maps to
// .git/lfs/objects/ab/12/ followed by the full id.
std::optional<std::filesystem::path> lfs_object_path(const std::filesystem::path& repo_dir,
                                                     std::string_view oid) {
  if (oid.starts_with("sha256:")) oid.remove_prefix(7);
  // The id becomes part of a path, so anything but 64 hex digits is refused; this also guarantees
  // the length that the substr calls need.
  if (!lower_hex64(oid)) return std::nullopt;
  const std::string id(oid);
  return repo_dir / ".git" / "lfs" / "objects" / id.substr(0, 2) / id.substr(2, 2) / id;
}

// "*.PNG filter=lfs" adds "png" to extensions, while "Art/Logo.bin filter=lfs" adds "art/logo.bin"
// to paths. Comments and lines without the filter are skipped.
LfsAttributes parse_lfs_attributes(std::string_view text) {
  LfsAttributes a;
  for (auto raw : detail::split_lines(text)) {
    const auto line = trim_unicode_space(raw);
    if (line.starts_with('#')) continue;
    if (facilities::text::unicode_lowercase(line).find("filter=lfs") == std::string::npos) continue;
    const auto end = line.find_first_of(" \t");
    // When the line has no blank, end is npos and the word is the whole line.
    const auto word = line.substr(0, end);
    if (word.empty()) continue;
    if (word.size() >= 2 && word.starts_with("*.")) {
      a.extensions.insert(facilities::text::unicode_lowercase(word.substr(2)));
    } else {
      a.paths.insert(facilities::text::unicode_lowercase(word));
    }
  }
  return a;
}

// Apart from "*.ext", patterns are not expanded: an entry matches only if its text equals the
// whole path. The path must therefore be written as in the attributes file, relative to its
// folder.
bool is_lfs_tracked(const LfsAttributes& attributes, const std::filesystem::path& path) {
  if (auto ext = path_extension(path)) {
    if (attributes.extensions.contains(facilities::text::unicode_lowercase(*ext))) return true;
  }
  std::string text =
      facilities::text::unicode_lowercase(facilities::text::path_to_utf8_lossy(path));
  return attributes.paths.contains(text);
}

// Expects the extension without its dot, as parse_lfs_attributes stores it.
bool tracks_lfs_extension(const LfsAttributes& attributes, std::string_view extension) {
  return attributes.extensions.contains(facilities::text::unicode_lowercase(extension));
}

FileText lfs_file_text(const std::filesystem::path& path, std::string bytes) {
  // For a pointer the size is that of the real object, not of the few bytes read, and no text is
  // given.
  if (auto pointer = parse_lfs_pointer(bytes)) return FileText{std::nullopt, pointer->size, true};
  return decode_file_text(path, std::move(bytes));
}

}  // namespace qm2::git
