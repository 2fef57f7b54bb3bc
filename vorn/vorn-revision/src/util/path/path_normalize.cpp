/*
 * Turns path text from callers into one slash-separated form and, from there, into paths relative
 * to a repository root. normalize_path does the textual work without touching the disk;
 * absolute_normalized_path puts a base in front of relative input, and resolve_input_paths strips
 * the root from the result. parse_relative_path is a separate, stricter route that rejects dot
 * components instead of folding them. The base is the execution context's working folder when one
 * is set, else the process's current directory.
 */
#include "vorn-revision/util/path/path_normalize.hpp"

#include <cerrno>
#include <system_error>
#include <vector>

#include "facilities/text/utf8_lossy.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/error_source.hpp"
#include "vorn-revision/execution_context.hpp"

namespace vorn::revision {

namespace es = error_set;
namespace text = facilities::text;

namespace {

PathError invalid_path(std::string text,
                       std::source_location site = std::source_location::current()) {
  return PathError::make(es::kinds::InvalidPath{std::move(text)}, site);
}

// Whether a component is "." or ".."; `text` == "." alone is the root and is not asked about.
bool has_dot_component(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    if (part == "." || part == "..") return true;
    start = end + 1;
  }
  return false;
}

bool platform_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// Resolves ".." by dropping the piece before it: "/a/b/../c" becomes "/a/c". In a relative path,
// steps that have nothing left to drop are kept, so "../../x" stays as it is. Empty pieces are
// skipped, which also removes a trailing slash.
void fold_parent_steps(std::string& path) {
  std::vector<std::string_view> pieces;
  std::string_view rest = path;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    if (!piece.empty()) pieces.push_back(piece);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::vector<std::string_view> stack;
  stack.reserve(pieces.size());
  for (std::string_view piece : pieces) {
    if (piece != "..") {
      stack.push_back(piece);
    } else if (stack.empty()) {
      stack.push_back(piece);
    } else if (stack.size() == 1 && stack[0].size() == 2 && stack[0][1] == ':') {
      // a drive is never popped
    } else if (stack.back() == "..") {
      stack.push_back(piece);
    } else {
      stack.pop_back();
    }
  }
  // The pieces are views into `path`, so the result is built in a separate string before `path` is
  // replaced.
  std::string joined;
  joined.reserve(path.size());
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (i != 0) joined += '/';
    joined += stack[i];
  }
  // An absolute path cannot climb above its root, so leading steps are cut: "/../a" joins as
  // "../a" and ends as "/a". A lone "/.." has no slash after the dots and stays.
  if (!path.empty() && path.front() == '/') {
    trim_start_in_place(joined, "../");
    joined.insert(joined.begin(), '/');
  }
  path = std::move(joined);
}

}  // namespace

// Compacts in place: `out` never runs ahead of `i`, so no unread byte is overwritten. "a///b"
// becomes "a/b".
void collapse_slashes(std::string& text) {
  if (text.find("//") == std::string::npos) return;
  std::size_t out = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '/' && out > 0 && text[out - 1] == '/') continue;
    text[out++] = text[i];
  }
  text.resize(out);
}

// Compares whole components, so "a..b" is not a parent step although it passes the quick search
// for "..".
bool has_parent_component(std::string_view text) {
  if (text.find("..") == std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    if (text.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// Scans the original text once and does not search the replaced result again, so a match formed by
// a replacement stays until the next call.
void replace_all_in_place(std::string& text, std::string_view pattern, std::string_view with) {
  if (pattern.empty()) return;
  std::size_t at = text.find(pattern);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  while (at != std::string::npos) {
    out.append(text, from, at - from);
    out += with;
    from = at + pattern.size();
    at = text.find(pattern, from);
  }
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

void trim_start_in_place(std::string& text, std::string_view pattern) {
  if (pattern.empty()) return;
  std::size_t cut = 0;
  while (std::string_view(text).substr(cut).starts_with(pattern)) cut += pattern.size();
  if (cut != 0) text.erase(0, cut);
}

// Purely textual: links are not resolved and the path need not exist. "./a\b\.\c/." becomes
// "a/b/c".
std::string normalize_path(std::string_view input) {
  std::string path(input);
  // These device prefixes must go while the backslashes are still there; once those turn into
  // slashes the patterns no longer match.
  replace_all_in_place(path, "\\\\?\\", "");
  replace_all_in_place(path, "\\\\.\\", "");
  replace_all_in_place(path, "\\", "/");
  // Runs before the "/./" removal, because "a/.//b" would otherwise turn into "a//b". That removal
  // repeats since one pass over "a/././b" leaves "a/./b".
  collapse_slashes(path);
  while (path.find("/./") != std::string::npos) replace_all_in_place(path, "/./", "/");
  if (path.size() >= 2) {
    if (path.starts_with("./")) trim_start_in_place(path, "./");
    if (path.size() >= 2 && path.ends_with("/.")) {
      while (path.ends_with("/.")) path.resize(path.size() - 2);
    }
  }
  // Runs last, when "." pieces are gone; in "a/./.." the step would otherwise drop the "." instead
  // of "a".
  if (path.find("..") != std::string::npos) fold_parent_steps(path);
  return path;
}

PathError working_directory_error(std::source_location site) {
  return PathError::from_message("failed to get current working directory", site);
}

void log_traced_io_failure(const PathError& prepared, const io::IoError& error) {
  auto context = current_execution_context();
  // A context can switch this log off; the caller still has its own error value to return.
  if (context && context->suppress_error_log) return;
  std::string message = prepared.to_string();
  message += ": ";
  message += error.to_string();
  message += " | ";
  es::IoErrorSource(error).debug(message, false);
  base::vorn_log(base::kLogFatal, "vorn_revision::error", message);
}

// Absolute input ignores the base. The joined result is not normalized again, so base "/w" with
// "../x" gives "/w/../x"; absolute_normalized_path folds it afterwards.
std::expected<std::filesystem::path, PathError> normalize_path_with_base(
    std::string_view path, const std::optional<std::filesystem::path>& base) {
  std::filesystem::path normalized(normalize_path(path));
  if (platform_absolute(normalized.native())) return normalized;
  if (base) return *base / normalized;
  std::error_code ec;
  std::filesystem::path current = std::filesystem::current_path(ec);
  std::expected<std::filesystem::path, io::IoError> cwd = current;
  if (ec) cwd = std::unexpected(io::IoError::from_errno(ec.value()));
  auto folder = with_traced_error(std::move(cwd), working_directory_error());
  if (!folder) return std::unexpected(std::move(folder.error()));
  return *folder / normalized;
}

std::expected<std::filesystem::path, PathError> normalize_path_in_context(std::string_view path) {
  std::optional<std::filesystem::path> base;
  if (auto context = current_execution_context()) {
    // An empty working folder counts as not set; used as a base, it would leave the path relative.
    if (context->working_folder && !context->working_folder->empty()) {
      base = context->working_folder;
    }
  }
  return normalize_path_with_base(path, base);
}

// Checks UTF-8 twice because the base put in front of a relative argument may itself hold invalid
// bytes. The error carries a lossy copy of the text, which can be shown.
std::expected<std::string, PathError> absolute_normalized_path(const std::filesystem::path& arg) {
  const std::string& bytes = arg.native();
  if (!text::is_valid_utf8(bytes)) return std::unexpected(invalid_path(text::utf8_lossy(bytes)));
  if (platform_absolute(bytes)) return normalize_path(bytes);
  auto joined = normalize_path_in_context(bytes);
  if (!joined) return std::unexpected(std::move(joined.error()));
  const std::string& joined_bytes = joined->native();
  if (!text::is_valid_utf8(joined_bytes)) {
    return std::unexpected(invalid_path(text::utf8_lossy(joined_bytes)));
  }
  return normalize_path(joined_bytes);
}

// Gives the path of `arg` below `root`, or the empty path for the root itself. With root
// "/w/repo", "/w/repo/src/a.c" yields "src/a.c". A relative `arg` is resolved against the working
// folder, not against `root`.
std::expected<SharedPath, PathError> resolve_input_paths(const std::filesystem::path& root,
                                                         const std::filesystem::path& arg) {
  if (arg.native().empty() || arg.native() == ".") return SharedPath();
  auto absolute = absolute_normalized_path(arg);
  if (!absolute) return std::unexpected(std::move(absolute.error()));
  auto root_text = absolute_normalized_path(root);
  if (!root_text) return std::unexpected(std::move(root_text.error()));

  // Both views point into the strings held by `absolute` and `root_text`, which must outlive the
  // loop.
  std::string_view rest = *absolute;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  std::string_view root_rest = *root_text;
  // Matches whole components from the left, so "/w/repo2/x" is refused for root "/w/repo", where a
  // plain prefix test would accept it. Each turn takes one component off both sides.
  while (!root_rest.empty()) {
    std::size_t slash = root_rest.find('/');
    std::string_view component = root_rest.substr(0, slash);
    root_rest = slash == std::string_view::npos ? std::string_view() : root_rest.substr(slash + 1);
    if (component.empty()) continue;
    std::size_t rest_slash = rest.find('/');
    std::string_view leading = rest.substr(0, rest_slash);
    rest = rest_slash == std::string_view::npos ? std::string_view() : rest.substr(rest_slash + 1);
    if (leading != component) return std::unexpected(invalid_path(*absolute));
  }
  while (rest.starts_with('/')) rest.remove_prefix(1);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty() || rest == ".") return SharedPath();
  // Folding leaves ".." above a root it cannot climb ("/.."); such a step names no node.
  if (has_dot_component(rest)) return std::unexpected(invalid_path(*absolute));
  PathPair pair = PathPair::with_capacity(rest.size());
  pair.push(rest);
  return pair.to_shared();
}

// Accepts a path that is already relative to the root; slashes at either end are dropped, so
// "/a/b/" gives "a/b". An empty input or "." gives an empty pair.
std::expected<PathPair, PathError> parse_relative_path(std::string_view input) {
  // A colon as the second character is taken for a drive, so "c:/x" is refused.
  if (input.size() > 1 && input[1] == ':') return std::unexpected(invalid_path(std::string(input)));
  while (input.starts_with('/')) input.remove_prefix(1);
  while (input.ends_with('/')) input.remove_suffix(1);
  std::string path(input);
  if (path.find('\\') != std::string::npos || path.find("//") != std::string::npos) {
    replace_all_in_place(path, "\\", "/");
    collapse_slashes(path);
  }
  // Only leading "./" steps are forgiven: "./a" becomes "a", while "a/./b" and "a/../b" are
  // refused below.
  trim_start_in_place(path, "./");
  if (has_parent_component(path) || (path != "." && has_dot_component(path))) {
    return std::unexpected(invalid_path(std::move(path)));
  }
  PathPair pair = PathPair::with_capacity(path.size());
  if (!path.empty() && path != ".") pair.push(path);
  return pair;
}

std::expected<SharedPath, PathError> parse_relative_path_owned(std::string path) {
  auto pair = parse_relative_path(path);
  // Frees the input before the shared path is built; the pair and the error both hold copies of
  // their own.
  std::string().swap(path);
  if (!pair) return std::unexpected(std::move(pair.error()));
  return shared_path_new(std::move(pair->display), std::move(pair->lower));
}

}  // namespace vorn::revision
