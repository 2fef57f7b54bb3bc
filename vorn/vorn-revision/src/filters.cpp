/*
 * Turns ignore and view patterns into an ordered rule list and decides from it whether a path is
 * excluded. A path starts out as included, and going down the list a rule is tried only if its
 * match would turn the current answer, so the last turn wins and the order of the rules carries
 * meaning. FilterIndex groups neighbouring rules of one kind into runs and finds candidates by
 * literal folder or name, giving the same answer as the plain scan with fewer glob tests. Patterns
 * are stored in lowercase, so callers pass the lowercased path along with the written one.
 */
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

// Text made only of slashes comes back empty.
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

// glob is built from the lowercased member and not from the argument, so pattern has to be
// declared before glob in the class: members are initialised in order of declaration.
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
  // "**" has no slash either, but it is kept out of name matching and tried on the whole path.
  const bool any_depth =
      !written.starts_with('/') && trimmed.find('/') == std::string_view::npos && trimmed != "**";
  rules.emplace_back(std::string(trimmed), false, dir_only, false, any_depth);
  // A pattern that ends in '*' gets no companion. "build/" does get one: it is an any-depth rule
  // for folders only, so by itself it would not match a file.
  if (!(any_depth && !dir_only) && !trimmed.ends_with('*')) {
    rules.emplace_back(std::string(trimmed) + "/**", false, false, true, false);
  }
}

namespace {

using FolderSet = std::unordered_set<std::string, FilterIndex::TextHash, std::equal_to<>>;

std::expected<void, es::TracedInternal> add_inclusion(FilterRules& rules, std::string_view written,
                                                      FolderSet* folders) {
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
    // The loop stops at the last slash, so the final component is not added as a parent folder; it
    // belongs to the pattern's own rule below.
    for (std::size_t cut = trimmed.find('/'); cut != std::string_view::npos;
         cut = trimmed.find('/', start)) {
      const std::string_view part = trimmed.substr(start, cut - start);
      start = cut + 1;
      // "a//b" names the folder "a" once: an empty step adds no folder of its own.
      if (part.empty()) continue;
      if (!joined.empty()) joined += '/';
      joined += part;
      // A folder already in the set has its rule further up the list, and a second one is left
      // out.
      if (folders && !folders->insert(joined).second) continue;
      rules.emplace_back(joined, true, true, true, false);
    }
  }
  rules.emplace_back(std::string(trimmed), true, dir_only, false, any_depth);
  if (!any_depth && !trimmed.ends_with('*')) {
    rules.emplace_back(std::string(trimmed) + "/**", true, false, true, false);
  }
  return {};
}

}  // namespace

// Without a folder set the parent folders are added on each call. Filter files rely on this: an
// inclusion that follows a new exclusion has to open its parent folders again.
std::expected<void, es::TracedInternal> filter_add_inclusion(FilterRules& rules,
                                                             std::string_view pattern) {
  return add_inclusion(rules, pattern, nullptr);
}

// The set belongs to one rule list. A folder it already holds gets no new rule, so an exclusion
// added between two calls that hides such a folder is not undone by the second call.
std::expected<void, es::TracedInternal> filter_add_inclusion(FilterRules& rules,
                                                             std::string_view pattern,
                                                             FolderSet& folders) {
  return add_inclusion(rules, pattern, &folders);
}

namespace {

// One line of a filter file, already trimmed and not a comment.
void add_line(FilterRules& rules, std::string_view line, const std::filesystem::path& path,
              std::size_t line_number, bool& saw_inclusion, bool& saw_exclusion) {
  // Each '!' flips the meaning, so "!foo" includes foo and "!!foo" excludes it again. A backslash
  // keeps the next '!' as text: "\!foo" excludes a file named "!foo", and "!\!foo" includes it.
  std::size_t bangs = 0;
  while (bangs < line.size() && line[bangs] == '!') ++bangs;
  std::string_view pattern = line.substr(bangs);
  if (pattern.starts_with("\\!")) pattern.remove_prefix(1);
  if (bangs % 2 == 1) {
    // A refused inclusion is logged and skipped, and it does not count for the warning about files
    // that hold inclusions only.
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

// Reads the file into rules in the order of its lines. A file that cannot be opened gives an empty
// list without a log entry, and an unusable line is skipped while the rest still counts.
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
    // Counted before the checks, so blank, comment and skipped lines keep the logged numbers in
    // step with the file.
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
    // A signal can interrupt the read before data arrives; that is no error and the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      log_error("Stopped reading filter file " + facilities::text::path_to_utf8_lossy(path) + ": " +
                io::IoError::from_errno(errno).to_string());
      break;
    }
    if (n == 0) break;
    // A line may be split between two reads. One that starts 2 bytes before the end of a full
    // 8192-byte buffer leaves those 2 bytes in pending, and the next read completes it.
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl = pending.find('\n'); nl != std::string::npos;
         nl = pending.find('\n', start)) {
      take_line(std::string_view(pending).substr(start, nl - start));
      start = nl + 1;
    }
    // Erased only after the loop, because take_line works on views into pending.
    pending.erase(0, start);
  }
  // The last line may lack a newline.
  if (!pending.empty()) take_line(pending);
  // Paths start as included, so an inclusion can change something only after an exclusion has
  // matched.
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
  // The second ignore file is used only when the first is absent and the second is present; the
  // two are not merged. With neither, the load yields no rules.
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

// Traced with "*.log" followed by "!keep.log": for "a/keep.log" the first rule matches the name
// and excludes it, then the inclusion matches and turns the answer back. For "a/x.log" the
// inclusion does not match, so the path stays excluded.
bool filter_excludes(const FilterRules& rules, std::string_view path, std::string_view lower,
                     bool is_folder) {
  if (path.empty() || path == ".") return false;
  const std::string_view name = base::path_last_component(lower);
  bool excluded = false;
  for (const FilterRule& rule : rules) {
    // An exclusion is tried only while the path is included, an inclusion only while it is
    // excluded; other rules could not change the answer.
    if (rule.include != excluded) continue;
    if (!is_folder && rule.directory_only) continue;
    if (rule.glob.matches(rule.any_depth ? name : lower)) excluded = !rule.include;
  }
  return excluded;
}

namespace {

bool is_glob_special(char c) {
  return c == '*' || c == '?' || c == '[' || c == ']' || c == '{' || c == '}' || c == '\\';
}

// The leading folders of a pattern that every match begins with: the components before the
// first one that holds a special character (the whole pattern when it holds none). Characters
// match only themselves and only '/' matches '/', so a path the pattern matches equals this
// text or continues it with '/'.
std::string_view literal_lead(std::string_view pattern) {
  std::size_t end = 0;
  for (std::size_t i = 0; i <= pattern.size(); ++i) {
    if (i == pattern.size() || pattern[i] == '/') {
      end = i;
      if (i == pattern.size()) break;
      continue;
    }
    if (is_glob_special(pattern[i])) break;
  }
  return pattern.substr(0, end);
}

// This must stay the same test as in the plain scan above, or indexed and unindexed answers would
// differ.
bool rule_matches(const FilterRule& rule, std::string_view lower, std::string_view name,
                  bool is_folder) {
  if (!is_folder && rule.directory_only) return false;
  return rule.glob.matches(rule.any_depth ? name : lower);
}

// The key only narrows the candidates; each one still has to pass the full glob test.
bool any_listed(const FilterRules& rules, const FilterIndex::Table& table, std::string_view key,
                std::string_view lower, std::string_view name, bool is_folder) {
  auto at = table.find(key);
  if (at == table.end()) return false;
  for (std::uint32_t i : at->second) {
    if (rule_matches(rules[i], lower, name, is_folder)) return true;
  }
  return false;
}

// Whether a rule of the run matches the path.
bool run_matches(const FilterRules& rules, const FilterIndex::Run& run, std::string_view lower,
                 std::string_view name, bool is_folder) {
  // For "src/gen/x.c" the keys tried are "src", "src/gen" and, after the loop, the whole path;
  // then the name "x.c" and the rules that have no usable key.
  for (std::size_t cut = lower.find('/'); cut != std::string_view::npos;
       cut = lower.find('/', cut + 1)) {
    if (any_listed(rules, run.by_prefix, lower.substr(0, cut), lower, name, is_folder)) return true;
  }
  if (any_listed(rules, run.by_prefix, lower, lower, name, is_folder)) return true;
  if (any_listed(rules, run.by_name, name, lower, name, is_folder)) return true;
  for (std::uint32_t i : run.scanned) {
    if (rule_matches(rules[i], lower, name, is_folder)) return true;
  }
  return false;
}

}  // namespace

// Runs store positions in the rule list and the index keeps a pointer to its data, so the list
// must outlive the index and stay unchanged.
FilterIndex::FilterIndex(const FilterRules& rules) : rules_(rules.data()), count_(rules.size()) {
  for (std::uint32_t i = 0; i < rules.size(); ++i) {
    const FilterRule& rule = rules[i];
    // A change of kind opens a new run, which keeps the order that decides the answer: exclude,
    // exclude, include, exclude gives three runs.
    if (runs_.empty() || runs_.back().include != rule.include) {
      Run fresh;
      fresh.include = rule.include;
      runs_.push_back(std::move(fresh));
    }
    Run& run = runs_.back();
    const std::string_view pattern = rule.pattern;
    // Bytes that are not UTF-8 match by decoded character, not byte for byte: tried in turn.
    if (!facilities::text::is_valid_utf8(pattern)) {
      run.scanned.push_back(i);
    } else if (rule.any_depth) {
      // Only a wholly literal name can be looked up by equality. A pattern with a slash could
      // never equal a last component, so it goes to the scanned rules.
      if (!pattern.empty() && literal_lead(pattern).size() == pattern.size() &&
          pattern.find('/') == std::string_view::npos) {
        run.by_name[std::string(pattern)].push_back(i);
      } else {
        run.scanned.push_back(i);
      }
    } else if (const std::string_view lead = literal_lead(pattern); !lead.empty()) {
      run.by_prefix[std::string(lead)].push_back(i);
    } else {
      run.scanned.push_back(i);
    }
  }
}

bool filter_excludes(const FilterRules& rules, const FilterIndex* index, std::string_view path,
                     std::string_view lower, bool is_folder) {
  // An absent index, one that does not fit the rules, or a path that is not valid UTF-8 goes to
  // the plain scan, since the key lookups compare bytes.
  if (index == nullptr || !index->built_for(rules) || !facilities::text::is_valid_utf8(lower))
    return filter_excludes(rules, path, lower, is_folder);
  if (path.empty() || path == ".") return false;
  const std::string_view name = base::path_last_component(lower);
  // Rule by rule, only a rule of the kind that would turn the answer is tried, and the first
  // match turns it: within a run of one kind, the answer turns when any of its rules matches.
  bool excluded = false;
  for (const FilterIndex::Run& run : index->runs()) {
    if (run.include != excluded) continue;
    if (run_matches(rules, run, lower, name, is_folder)) excluded = !run.include;
  }
  return excluded;
}

// Ignore and view rules are judged separately, and an exclusion by either is final: an inclusion
// in the view cannot bring back an ignored path.
bool filters_exclude(const RepositoryFilters& filters, std::string_view path,
                     std::string_view lower, bool is_folder) {
  if (path.empty()) return false;
  if (filter_excludes(filters.ignore, path, lower, is_folder)) return true;
  // The view index may be null, in which case the rules are scanned one by one.
  return filter_excludes(filters.view, filters.view_index.get(), path, lower, is_folder);
}

}  // namespace vorn::revision
