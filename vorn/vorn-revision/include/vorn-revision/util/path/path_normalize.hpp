#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-io/io_error.hpp"
#include "vorn-revision/util/path/shared_path.hpp"

namespace vorn::revision {

using error_set::PathError;

// The canonical "/"-separated form of a path text: the verbatim ("\\?\") and device ("\\.\")
// prefixes removed wherever they occur, "\" turned into "/", runs of "/" collapsed, "." steps
// removed and ".." folded (a drive such as "C:" is never popped; an absolute path never climbs
// above its root). Letter case and a trailing "/" stay; a relative path stays relative. Paths
// also come from peers on other systems, so the drive and backslash rules apply everywhere.
std::string normalize_path(std::string_view path);

// normalize_path, then made absolute (a leading "/"): joined to `base` when given, else to
// the process's working folder ("failed to get current working directory" when that cannot
// be read). The joined result is not normalized again.
std::expected<std::filesystem::path, PathError> normalize_path_with_base(
    std::string_view path, const std::optional<std::filesystem::path>& base);
// The same with the running call's working folder as the base (none outside a call, or when
// the call's folder is empty).
std::expected<std::filesystem::path, PathError> normalize_path_in_context(std::string_view path);

// An operation's path argument as an absolute normalized text; InvalidPath (with the lossy
// text) when the argument or the working folder it is joined to is not UTF-8.
std::expected<std::string, PathError> absolute_normalized_path(const std::filesystem::path& arg);

// An operation's path argument relative to the repository `root`: the root's components must
// match the argument's byte for byte (folders of other case are other folders here), the
// rest keeps the argument's letter case. "" and "." are the root without looking at `root`.
// InvalidPath holding the normalized argument when it lies outside the root or would keep a
// "." or ".." step. Callers map it over their arguments in order and stop at the first error.
std::expected<SharedPath, PathError> resolve_input_paths(const std::filesystem::path& root,
                                                         const std::filesystem::path& arg);

// An argument that must already be repository-relative: "/" trimmed at both ends, "\" turned
// into "/", runs of "/" collapsed, leading "./" removed. A drive form ('C:x') and any "." or
// ".." component left after that are InvalidPath ('a/./b' would name a node "." that lands
// on its parent folder). "", "." and "/" are the root.
std::expected<PathPair, PathError> parse_relative_path(std::string_view path);
std::expected<SharedPath, PathError> parse_relative_path_owned(std::string path);

// The child path of `parent` and a name read under a lock; `guard` is released before the
// call returns. An empty name gives copies of the parent.
template <class Guard>
PathPair shared_path_join_guarded(const SharedPath& parent, Guard guard, std::string_view name) {
  auto [display, lower] = parent.join_strings(name);
  { Guard released = std::move(guard); }
  return PathPair{std::move(display), std::move(lower)};
}

// In-place text helpers of the rules above.
// Drops every "/" that directly follows another.
void collapse_slashes(std::string& text);
// Whether a "/"-separated component is exactly "..".
bool has_parent_component(std::string_view text);
// Replaces every occurrence of `pattern` by `with`; the text is untouched when none occurs.
void replace_all_in_place(std::string& text, std::string_view pattern, std::string_view with);
// Removes every leading repetition of `pattern`.
void trim_start_in_place(std::string& text, std::string_view pattern);

// The error of a working-folder query that failed.
PathError working_directory_error(std::source_location site = std::source_location::current());
// `result`'s value, else `prepared`; the failure itself is logged (level 5, target
// "vorn_revision::error", "<prepared>: <io error> | <io error debug>") unless the running call
// suppresses error records, then dropped.
template <class T>
std::expected<T, PathError> with_traced_error(std::expected<T, io::IoError> result,
                                              PathError prepared);
void log_traced_io_failure(const PathError& prepared, const io::IoError& error);

template <class T>
std::expected<T, PathError> with_traced_error(std::expected<T, io::IoError> result,
                                              PathError prepared) {
  if (result) return std::move(*result);
  log_traced_io_failure(prepared, result.error());
  return std::unexpected(std::move(prepared));
}

}  // namespace vorn::revision
