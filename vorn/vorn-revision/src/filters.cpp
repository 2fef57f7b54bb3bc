#include "vorn-revision/filters.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "facilities/text/lowercase.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "facilities/text/white_space.hpp"
#include "vorn-base/log.hpp"
#include "vorn-base/paths.hpp"
#include "vorn-io/file_lock.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-revision/repository_folder.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;
namespace base = vorn::base;

namespace {
constexpr std::string_view kFilterTarget = "vorn_revision::filter";

std::string_view trim_slashes(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return p;
}

void log_error(std::string_view message) {
  if (base::log_level_enabled(base::kLogError))
    base::vorn_log(base::kLogError, kFilterTarget, message);
}
}  // namespace

FilterRule::FilterRule(std::string p, bool inc, bool dir_only, bool imp, bool depth)
    : pattern(facilities::text::unicode_lowercase(p)),
      include(inc),
      directory_only(dir_only),
      implied(imp),
      any_depth(depth),
      glob(pattern) {}

void filter_add_exclusion(FilterRules& rules, std::string_view written) {
  const std::string_view trimmed = trim_slashes(written);
  const bool dir_only = written.ends_with('/');
  const bool any_depth =
      !written.starts_with('/') && trimmed.find('/') == std::string_view::npos && trimmed != "**";
  rules.emplace_back(std::string(trimmed), false, dir_only, false, any_depth);
  if (!(any_depth && !dir_only) && !trimmed.ends_with('*')) {
    rules.emplace_back(std::string(trimmed) + "/**", false, false, true, false);
  }
}

std::expected<void, es::TracedInternal> filter_add_inclusion(FilterRules& rules,
                                                             std::string_view written) {
  if (written.starts_with("**")) {
    return std::unexpected(es::traced_error_from_message<es::TracedInternal>(
        "filter inclusions cannot start with ** as that will force traversal of the entire "
        "revision tree"));
  }
  const std::string_view trimmed = trim_slashes(written);
  const bool dir_only = written.ends_with('/');
  const bool any_depth = !written.starts_with('/') && trimmed.find('/') == std::string_view::npos;
  if (!any_depth) {
    // Each folder above the pattern must stay visible for the walk to reach it.
    std::string joined;
    std::size_t start = 0;
    for (std::size_t cut = trimmed.find('/'); cut != std::string_view::npos;
         cut = trimmed.find('/', start)) {
      const std::string_view part = trimmed.substr(start, cut - start);
      start = cut + 1;
      // "a//b" names the folder "a" once: an empty step adds no folder of its own.
      if (part.empty()) continue;
      if (!joined.empty()) joined += '/';
      joined += part;
      rules.emplace_back(joined, true, true, true, false);
    }
  }
  rules.emplace_back(std::string(trimmed), true, dir_only, false, any_depth);
  if (!any_depth && !trimmed.ends_with('*')) {
    rules.emplace_back(std::string(trimmed) + "/**", true, false, true, false);
  }
  return {};
}

namespace {

// One line of a filter file, already trimmed and not a comment.
void add_line(FilterRules& rules, std::string_view line, const std::filesystem::path& path,
              std::size_t line_number, bool& saw_inclusion, bool& saw_exclusion) {
  std::size_t bangs = 0;
  while (bangs < line.size() && line[bangs] == '!') ++bangs;
  std::string_view pattern = line.substr(bangs);
  if (pattern.starts_with("\\!")) pattern.remove_prefix(1);
  if (bangs % 2 == 1) {
    if (auto r = filter_add_inclusion(rules, pattern); !r) {
      log_error("Skipping line " + std::to_string(line_number) + " of filter file " +
                facilities::text::path_to_utf8_lossy(path) + ": " + r.error().to_string());
      return;
    }
    saw_inclusion = true;
  } else {
    filter_add_exclusion(rules, pattern);
    saw_exclusion = true;
  }
}

}  // namespace

FilterRules load_filter_file(const std::filesystem::path& path) {
  FilterRules rules;
  io::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return rules;
  bool saw_inclusion = false;
  bool saw_exclusion = false;
  std::size_t line_number = 0;
  std::string pending;
  char buffer[8192];
  auto take_line = [&](std::string_view raw) {
    ++line_number;
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    if (!facilities::text::is_valid_utf8(raw)) {
      log_error("Skipping line " + std::to_string(line_number) + " of filter file " +
                facilities::text::path_to_utf8_lossy(path) + ": not valid UTF-8");
      return;
    }
    const std::string_view line = facilities::text::trim_white_space(raw);
    if (line.empty() || line.front() == '#') return;
    add_line(rules, line, path, line_number, saw_inclusion, saw_exclusion);
  };
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      log_error("Stopped reading filter file " + facilities::text::path_to_utf8_lossy(path) + ": " +
                io::IoError::from_errno(errno).to_string());
      break;
    }
    if (n == 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl = pending.find('\n'); nl != std::string::npos;
         nl = pending.find('\n', start)) {
      take_line(std::string_view(pending).substr(start, nl - start));
      start = nl + 1;
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) take_line(pending);
  if (saw_inclusion && !saw_exclusion) {
    log_error(
        "Filter only has inclusions but no exclusions, this will not have any effect - did you "
        "forget to exclude all?");
  }
  return rules;
}

std::shared_ptr<const RepositoryFilters> load_repository_filters(
    const std::filesystem::path& worktree) {
  std::filesystem::path ignore_file = worktree / kVornIgnoreFile;
  if (!io::io_file_metadata(ignore_file) && io::io_file_metadata(worktree / kHvcIgnoreFile)) {
    ignore_file = worktree / kHvcIgnoreFile;
  }
  auto filters = std::make_shared<RepositoryFilters>();
  filters->ignore = load_filter_file(ignore_file);
  // The repository folder itself must never be staged, whatever the ignore file holds.
  for (std::string_view builtin : {kHvcFolder, kVornFolder}) {
    filter_add_exclusion(filters->ignore, builtin);
  }
  for (std::string_view suffix : {kConflictMine, kConflictTheirs, kConflictBase, kTempFileMarker}) {
    filter_add_exclusion(filters->ignore, "*" + std::string(suffix));
  }
  filters->view = load_filter_file(repository_folder(worktree) / kViewFile);
  return filters;
}

bool filter_excludes(const FilterRules& rules, std::string_view path, std::string_view lower,
                     bool is_folder) {
  if (path.empty() || path == ".") return false;
  const std::string_view name = base::path_last_component(lower);
  bool excluded = false;
  for (const FilterRule& rule : rules) {
    if (rule.include != excluded) continue;
    if (!is_folder && rule.directory_only) continue;
    if (rule.glob.matches(rule.any_depth ? name : lower)) excluded = !rule.include;
  }
  return excluded;
}

bool filters_exclude(const RepositoryFilters& filters, std::string_view path,
                     std::string_view lower, bool is_folder) {
  if (path.empty()) return false;
  if (filter_excludes(filters.ignore, path, lower, is_folder)) return true;
  return filter_excludes(filters.view, path, lower, is_folder);
}

}  // namespace vorn::revision
