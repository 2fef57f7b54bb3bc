/*
 * Reads commit history from git and turns it into timeline items with tags and local or remote
 * marks. Independent git queries are run in pairs on the blocking pool, through one helper that
 * waits for both. The sets of commit ids these queries give are what the item builders later check
 * commits against, so a page and its remote set are fetched together. Branch names and ranges are
 * worked out by small functions that run no git.
 */
#include "qm2-git-service/timeline.hpp"

#include <algorithm>
#include <stdexcept>

#include "facilities/runtime/spawn.hpp"
#include "facilities/text/lowercase.hpp"
#include "qm2-vcs/joined.hpp"

namespace qm2::git_service {
namespace {

namespace rt = facilities::runtime;
using facilities::text::unicode_lowercase;

// Runs both on the blocking pool and hands their results back together. A task that gave no
// value (it threw, or was cancelled) fails the caller as an exception would have had it run
// inline; both are joined before either is looked at.
template <class A, class B>
auto both(A&& a, B&& b) {
  auto ha = rt::spawn_blocking(std::forward<A>(a));
  auto hb = rt::spawn_blocking(std::forward<B>(b));
  auto ra = ha.join();
  auto rb = hb.join();
  if (!ra) throw std::runtime_error(vcs::join_failure_text(ra.error()));
  if (!rb) throw std::runtime_error(vcs::join_failure_text(rb.error()));
  return std::make_pair(std::move(*ra), std::move(*rb));
}

// A fixed ASCII list, so the result does not depend on the locale.
bool trim_is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && trim_is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && trim_is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// With no filter, or a blank one, git does the paging itself. With a filter, skip and limit count
// matching commits, not commits walked, so the walk has to start from the newest commit on each
// call.
std::expected<std::vector<vcs::CommitInfo>, vcs::VcsErrorKind> commit_walk(
    const git::GitRepoHandles& repo, std::string revision, bool first_parent,
    std::optional<std::string> filter, std::uint32_t skip, std::uint32_t limit) {
  const std::string f = filter ? trimmed(*filter) : std::string();
  if (f.empty()) return git::git_log_page(repo, revision, first_parent, limit, skip);
  const std::string needle = unicode_lowercase(f);
  // Added in 64 bits, since two large 32-bit values would wrap to a small number and end the
  // search too early.
  const std::uint64_t wanted = std::uint64_t{skip} + limit;
  std::vector<vcs::CommitInfo> matches;
  // Offsets run 0, 256 and so on up to 4864, as 5120 is past the bound: at most 20 pages or 5120
  // commits are searched, and older matches are not found. The search also ends once enough
  // matches are in hand.
  for (std::uint32_t offset = 0; offset <= 4999 && matches.size() < wanted; offset += 256) {
    auto page = git::git_log_page(repo, revision, first_parent, 256u, offset);
    if (!page) return std::unexpected(std::move(page.error()));
    for (auto& c : *page)
      if (commit_matches(c, needle)) matches.push_back(std::move(c));
    // A page that is not full is the end of the history. Moving commits out of the page does not
    // alter its size.
    if (page->size() < 256) break;
  }
  std::vector<vcs::CommitInfo> out;
  // Example: skip 20 and limit 10 search for 30 matches and return those at positions 20 to 29.
  // With 20 matches or fewer the result is empty.
  for (std::size_t i = skip; i < matches.size() && out.size() < limit; ++i)
    out.push_back(std::move(matches[i]));
  return out;
}

CommitIdSet remote_only_walk(const git::GitRepoHandles& repo, std::string upstream) {
  const std::string s(short_branch_name(upstream));
  // Equal names mean there was no slash, so there is no separate local name to compare with; an
  // empty upstream ends here too.
  if (s == upstream) return {};
  if (!git::rev_parse_verify(repo, s)) return {};
  // For "origin/main" the range is main..origin/main: commits the upstream has and the local
  // branch lacks.
  return git::rev_list_set(repo, s + ".." + upstream);
}

}  // namespace

// The needle must already be lowercase, as only the commit's side is lowered here. An empty needle
// matches any commit.
bool commit_matches(const vcs::CommitInfo& commit, std::string_view needle) {
  return unicode_lowercase(commit.message).find(needle) != std::string::npos ||
         unicode_lowercase(commit.author).find(needle) != std::string::npos ||
         unicode_lowercase(commit.id).find(needle) != std::string::npos;
}

std::expected<std::vector<vcs::CommitInfo>, vcs::VcsErrorKind> walk_log(
    const git::GitRepoHandles& repo, std::string_view revision, bool first_parent,
    const std::optional<std::string>& filter, std::uint32_t skip, std::uint32_t count) {
  return commit_walk(repo, std::string(revision), first_parent, filter, skip, count);
}

// Example: "main" gives "main" and "main@{upstream}". For HEAD the bare form is used, which git
// reads as the upstream of the current branch.
std::pair<std::string, std::string> upstream_specs(std::string_view branch) {
  if (branch == "HEAD") return {"HEAD", "@{upstream}"};
  return {std::string(branch), std::string(branch) + "@{upstream}"};
}

// Asks git whether the two names resolve. The second one is looked up under refs/remotes/, so it
// is found for a name such as "origin/main"; for HEAD it is false without asking.
BranchRefs probe_branch_refs(const git::GitRepoHandles& repo, std::string_view upstream_spec,
                             std::string_view branch) {
  const std::string spec(upstream_spec), name(branch);
  auto [up, remote] =
      both([&] { return git::rev_parse_verify(repo, spec); },
           [&] { return name != "HEAD" && git::rev_parse_verify(repo, "refs/remotes/" + name); });
  return {up, remote};
}

// A git error in the walk travels inside the page's commits, and the remote set is returned beside
// it. A task that gives no value at all makes this throw.
TimelinePage load_timeline_page(const git::GitRepoHandles& repo, std::string_view revision,
                                bool first_parent, std::optional<std::string_view> filter,
                                std::uint32_t skip, std::uint32_t limit,
                                std::string_view upstream) {
  std::optional<std::string> f;
  if (filter) f = std::string(*filter);
  auto [commits, remote] = both(
      [&, rev = std::string(revision)] {
        return commit_walk(repo, rev, first_parent, f, skip, limit);
      },
      [&, up = std::string(upstream)] { return remote_only_walk(repo, up); });
  return TimelinePage{std::move(commits), std::move(remote)};
}

// A missing pair gives nullopt, which callers can tell from an empty set, the result of a range
// without commits. The pair "main" and "dev" asks for main..dev: what dev has and main lacks.
std::pair<std::optional<CommitIdSet>, std::optional<CommitIdSet>> range_commit_sets(
    const git::GitRepoHandles& repo, const std::optional<RevisionPair>& first,
    const std::optional<RevisionPair>& second) {
  auto one = [&](const std::optional<RevisionPair>& p) -> std::optional<CommitIdSet> {
    if (!p) return std::nullopt;
    return git::rev_list_set(repo, p->first + ".." + p->second);
  };
  return both([&] { return one(first); }, [&] { return one(second); });
}

LaneQueries lane_queries(const git::GitRepoHandles& repo, std::string_view first_range,
                         std::string_view second_range, std::string_view first_revision,
                         std::string_view second_revision) {
  const std::string r1(first_range), r2(second_range), v1(first_revision), v2(second_revision);
  // The two outer tasks wait for four inner ones, so up to six tasks of the pool are in use at
  // once.
  auto [sets, merges] = both(
      [&] {
        return both([&] { return git::rev_list_set(repo, r1); },
                    [&] { return git::rev_list_set(repo, r2); });
      },
      [&] {
        return both([&] { return git::first_parent_merges(repo, v1); },
                    [&] { return git::first_parent_merges(repo, v2); });
      });
  return {std::move(sets.first), std::move(sets.second), std::move(merges.first),
          std::move(merges.second)};
}

// A merge qualifies if it lies in the set while its second parent does not, so it brought in
// commits from outside. The range runs from the first parent of the last such merge to the second
// parent of the first. Example: qualifying merges with parents (A3, B3) and then (A1, B1) give A1
// and B3; a single one gives its own two parents.
std::optional<RevisionPair> pick_merge_range(const std::vector<git::FirstParentMerge>& merges,
                                             const CommitIdSet& set) {
  auto qualifies = [&](const git::FirstParentMerge& m) {
    return set.contains(m.merge_id) && !set.contains(m.second_parent);
  };
  const auto first = std::find_if(merges.begin(), merges.end(), qualifies);
  if (first == merges.end()) return std::nullopt;
  auto last = first;
  for (auto it = first + 1; it != merges.end(); ++it) {
    if (qualifies(*it)) last = it;
  }
  return RevisionPair{last->first_parent, first->second_parent};
}

// "origin/main" gives "main", and a name without a slash is returned whole. The result is a view
// into the argument and must not outlive its text.
std::string_view short_branch_name(std::string_view name) {
  const auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// Example: "origin/main" and "main" give nullopt, "origin/dev" and "main" give "main". Without a
// first name the answer is nullopt as well.
std::optional<std::string> if_short_names_differ(const std::optional<std::string>& first,
                                                 std::string_view second) {
  if (!first || short_branch_name(*first) == short_branch_name(second)) return std::nullopt;
  return std::string(second);
}

// Tags of one commit are sorted by plain byte order, so "v1.10" comes before "v1.9"; the stable
// sort keeps equal names in their incoming order.
std::unordered_map<std::string, std::vector<git::TagInfo>> tags_by_commit(
    const std::vector<git::TagInfo>& tags) {
  std::unordered_map<std::string, std::vector<git::TagInfo>> map;
  for (const auto& t : tags) map[t.oid].push_back(t);
  for (auto& [id, list] : map) {
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.name < b.name; });
  }
  return map;
}

namespace {
std::vector<TimelineItem> items(
    const std::vector<vcs::CommitInfo>& commits, const CommitIdSet& remote,
    const std::unordered_map<std::string, std::vector<git::TagInfo>>& tags,
    std::optional<bool> has_upstream) {
  std::vector<TimelineItem> out;
  for (const auto& c : commits) {
    TimelineItem item;
    item.commit = c;
    if (auto it = tags.find(c.id); it != tags.end()) item.tags = it->second;
    const bool in_remote = remote.contains(c.id);
    // Three cases. With has_upstream false, commits are marked local and none remote; with true,
    // those in the remote set are marked remote and none local. With nullopt the remote set alone
    // decides and the local mark stays off.
    item.is_local_only = has_upstream ? !*has_upstream : false;
    item.is_remote_only = has_upstream ? (*has_upstream && in_remote) : in_remote;
    out.push_back(std::move(item));
  }
  return out;
}
}  // namespace

std::vector<TimelineItem> to_timeline_items(
    const std::vector<vcs::CommitInfo>& commits, bool has_upstream, const CommitIdSet& remote,
    const std::unordered_map<std::string, std::vector<git::TagInfo>>& tags) {
  return items(commits, remote, tags, has_upstream);
}

// Passes nullopt for has_upstream, so an item is marked remote by membership in the set, whether
// or not an upstream exists.
std::vector<TimelineItem> to_remote_flagged_items(
    const std::vector<vcs::CommitInfo>& commits, const CommitIdSet& remote,
    const std::unordered_map<std::string, std::vector<git::TagInfo>>& tags) {
  return items(commits, remote, tags, std::nullopt);
}

}  // namespace qm2::git_service
