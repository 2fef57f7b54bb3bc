/*
 * Works out what a commit timeline shows for the viewed ref: a local lane, a remote lane, and the
 * commit sets that set the branch apart from its parent ref. load_timeline drives a refresh: it
 * resolves the lane refs, the tags and the parent ref in parallel, then walks both lanes while the
 * parent comparison runs, and stores one snapshot in the service state. The parent ref comes from
 * the detected default branch, and both answers are cached in that state. current_lane_sets reads
 * the stored snapshot first and compares the refs itself only when there is none.
 */
#include "qm2-git-service/lanes.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <unordered_set>

#include <facilities/runtime/spawn.hpp>
#include <qm2-vcs/joined.hpp>
#include <facilities/text/white_space.hpp>
#include <qm2-settings/settings.hpp>

#include "qm2-git/command.hpp"
#include "qm2-git/runner.hpp"

namespace qm2::git_service {

namespace rt = facilities::runtime;
namespace fs = std::filesystem;

namespace {

// Folds a failed run and blank output into one nullopt, so a caller that gets a value can rely on
// it being non-empty.
std::optional<std::string> trimmed_output(const git::GitRepoHandles& repo,
                                          std::initializer_list<std::string_view> args) {
  auto cmd = git::git_command_new(repo.context, repo.repo_dir, repo.run_lock);
  for (auto a : args) cmd = git::git_command_arg(std::move(cmd), a);
  cmd.lock_mode = git::GitLockMode::Unlocked;
  auto out = git::run_git_command(std::move(cmd), vcs::CancelToken());
  if (!out) return std::nullopt;
  std::string t(facilities::text::trim_white_space(out->stdout_text));
  if (t.empty()) return std::nullopt;
  return t;
}

// Unlike trimmed_output, an empty file gives an empty string here and not nullopt, so callers have
// to test for both.
std::optional<std::string> read_trimmed_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (!in && !in.eof()) return std::nullopt;
  return std::string(facilities::text::trim_white_space(s.str()));
}

// In the local lane every commit is local, or with `unpushed` only those it holds.
std::vector<TimelineItem> decorate(std::vector<vcs::CommitInfo> commits, const TagLookup& tags,
                                   bool local, const CommitIdSet* incoming,
                                   const CommitIdSet* unpushed = nullptr) {
  std::vector<TimelineItem> out;
  out.reserve(commits.size());
  for (auto& c : commits) {
    TimelineItem item;
    // The id is read for the tags and both flags before the commit is moved into the item below;
    // moving it earlier would leave these lookups with a moved-from id.
    if (auto it = tags.find(c.id); it != tags.end()) item.tags = it->second;
    item.is_local_only = local && (unpushed == nullptr || unpushed->contains(c.id));
    item.is_remote_only = !local && incoming != nullptr && incoming->contains(c.id);
    item.commit = std::move(c);
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

// Tries three sources in order: the project's own setting, the branch that origin/HEAD points at,
// then a fixed list of common names. A name refused by is_unsafe_ref_text falls through to the
// next source instead of ending the search.
std::optional<std::string> detect_default_branch(const git::GitRepoHandles& repo,
                                                 const std::string& root) {
  const auto settings = settings::project_settings_from_ini(fs::path(root) / ".qm" / "project.ini");
  if (settings.default_branch) {
    std::string name(facilities::text::trim_white_space(*settings.default_branch));
    // A cloned settings file must not hand git an option.
    if (!is_unsafe_ref_text(name)) return name;
  }
  if (auto head = trimmed_output(repo, {"symbolic-ref", "--short", "refs/remotes/origin/HEAD"}))
    if (!is_unsafe_ref_text(*head)) return head;
  static constexpr std::array<std::string_view, 4> kCandidates = {"main", "master", "develop",
                                                                  "trunk"};
  // The short names of the branches are asked for the candidates' refs only: git looks each
  // shortening rule up for every ref it shortens, which over thousands of branches costs more
  // than the rest of a history refresh. A ref's short name does not depend on what is listed,
  // and a pattern takes the ref it names and those under it, so the refs of the branch folders
  // that can shorten to a candidate or its "origin/" form (refs/heads/<n>, refs/remotes/<n>,
  // refs/remotes/<n>/HEAD) are all listed.
  auto cmd = git::git_command_new(repo.context, repo.repo_dir, repo.run_lock);
  for (auto a : {"for-each-ref", "--format=%(refname:short)"})
    cmd = git::git_command_arg(std::move(cmd), a);
  // Four candidates, two folders and two prefixes make 16 patterns, for example refs/heads/main
  // and refs/remotes/origin/main. Patterns that match nothing simply add no line to the output.
  for (std::string_view candidate : kCandidates) {
    for (std::string_view folder : {"refs/heads/", "refs/remotes/"}) {
      for (std::string_view remote : {"", "origin/"}) {
        std::string pattern(folder);
        pattern.append(remote).append(candidate);
        cmd = git::git_command_arg_owned(std::move(cmd), std::move(pattern));
      }
    }
  }
  cmd.lock_mode = git::GitLockMode::Unlocked;
  auto out = git::run_git_command(std::move(cmd), vcs::CancelToken());
  if (!out) return std::nullopt;
  std::unordered_set<std::string> names;
  git::lines_to_set(out->stdout_text, names);
  // Candidate order outranks the remote form: with "master" and "origin/develop" present the
  // answer is "master", while with "main" and "origin/main" it is "origin/main".
  for (std::string_view candidate : kCandidates) {
    const std::string remote = "origin/" + std::string(candidate);
    if (names.contains(remote)) return remote;
    if (names.contains(std::string(candidate))) return std::string(candidate);
  }
  return std::nullopt;
}

// Keeps a single cached answer, for the branch asked about last. The key is the text passed in, so
// "HEAD" stays the same key whichever branch is checked out. An empty answer is cached too and
// returned without running git again.
std::optional<std::string> resolve_parent_ref(GitService& service, std::string_view branch) {
  GitServiceState& state = *service.state();
  {
    auto cache = state.parent_ref_cache.read();
    if (cache->key && *cache->key == branch) return cache->value;
  }
  std::optional<std::string> default_branch;
  bool known = false;
  {
    // The block ends the read access before the cache is written further down. looked_up is kept
    // apart from name so that "searched and found nothing" is not searched again.
    auto cache = state.default_branch_cache.read();
    if (cache->looked_up) {
      known = true;
      default_branch = cache->name;
    }
  }
  if (!known) {
    default_branch = detect_default_branch(service.repo(), state.repo_root());
    *state.default_branch_cache.write() = DefaultBranchCache{true, default_branch};
  }
  std::optional<std::string> answer;
  if (default_branch) {
    std::optional<std::string> name;
    // On a detached HEAD symbolic-ref prints no name, so name stays empty and no parent is
    // answered.
    if (branch == "HEAD")
      name = trimmed_output(service.repo(), {"symbolic-ref", "--quiet", "--short", "HEAD"});
    else
      name = std::string(branch);
    if (name) answer = if_short_names_differ(name, *default_branch);
  }
  *state.parent_ref_cache.write() = ParentRefCache{std::string(branch), answer};
  return answer;
}

// Compares the two refs in both directions. Refs refused by is_unsafe_ref_text never reach git and
// leave the sets empty, which is not reported as an error.
LaneSets compute_lane_sets(const git::GitRepoHandles& repo, std::string_view branch,
                           std::string_view parent, std::size_t limit) {
  LaneSets out;
  out.parent_ref = std::string(parent);
  CommitIdSet s_branch, s_parent, s_merged;
  if (!is_unsafe_ref_text(branch) && !is_unsafe_ref_text(parent)) {
    // With branch "feature" and parent "origin/main", r_branch is "origin/main..feature", the
    // commits only the branch reaches, and r_parent is the reverse. Both go in a second time in
    // swapped order for the merge queries, so first_merges belongs with s_parent and second_merges
    // with s_branch.
    const std::string r_branch = std::string(parent) + ".." + std::string(branch);
    const std::string r_parent = std::string(branch) + ".." + std::string(parent);
    LaneQueries q = lane_queries(repo, r_branch, r_parent, r_parent, r_branch);
    s_branch = std::move(q.first_range);
    s_parent = std::move(q.second_range);
    const auto span_parent = pick_merge_range(q.first_merges, s_parent);
    const auto span_branch = pick_merge_range(q.second_merges, s_branch);
    auto [x, y] = range_commit_sets(repo, span_parent, span_branch);
    // Commits found through the merges on the parent's side are added to the branch's own set, so
    // that set can hold more than r_branch lists. Those found through the branch's merges stay
    // apart as parent_merged.
    if (x) s_branch.insert(x->begin(), x->end());
    if (y) s_merged = std::move(*y);
    out.parent_walk_base = span_branch ? std::optional(span_branch->first) : std::nullopt;
  }
  // One set over the limit discards all three, so a caller never sees a partial set; a set of
  // exactly limit commits still passes. The truncated result keeps only parent_ref, so
  // parent_walk_base is lost as well.
  if (s_branch.size() > limit || s_parent.size() > limit || s_merged.size() > limit) {
    LaneSets t;
    t.parent_ref = out.parent_ref;
    t.truncated = true;
    return t;
  }
  out.branch_only.assign(s_branch.begin(), s_branch.end());
  out.parent_only.assign(s_parent.begin(), s_parent.end());
  out.parent_merged.assign(s_merged.begin(), s_merged.end());
  out.pending_count = static_cast<std::uint32_t>(s_parent.size());
  out.behind_only = s_branch.empty();
  return out;
}

// A stored snapshot is final even when its lanes are empty, which means it was built without a
// parent. Sets computed here are returned without being stored in the timeline.
std::optional<LaneSets> current_lane_sets(GitService& service) {
  if (auto snapshot = service.state()->timeline.get()) return snapshot->lanes;
  const std::string viewed = service.state()->viewed_ref();
  auto parent = resolve_parent_ref(service, viewed);
  if (!parent) return std::nullopt;
  return compute_lane_sets(service.repo(), service.state()->viewed_ref(), *parent);
}

LaneRefs resolve_lane_refs(const git::GitRepoHandles& repo, const std::string& root,
                           std::string_view viewed) {
  // A rebase in progress detaches HEAD, so the lanes are taken from the rebase's own files:
  // orig-head is the branch tip from before it began and onto is the new base. Both must be
  // present and non-empty, otherwise the normal lookup below applies.
  if (viewed == "HEAD") {
    if (auto dir = trimmed_output(repo, {"rev-parse", "--git-dir"})) {
      fs::path git_dir(*dir);
      // git may print a path such as ".git", which is relative to the repository and not to this
      // process's working directory.
      if (git_dir.is_relative()) git_dir = fs::path(root) / git_dir;
      auto orig = read_trimmed_file(git_dir / "rebase-merge" / "orig-head");
      auto onto = read_trimmed_file(git_dir / "rebase-merge" / "onto");
      if (orig && onto && !orig->empty() && !onto->empty())
        return LaneRefs{*orig, *onto, true, false};
    }
  }
  auto [local, upstream] = upstream_specs(viewed);
  LaneRefs refs{std::move(local), std::move(upstream), false, false};
  if (is_unsafe_ref_text(viewed)) return refs;
  const BranchRefs probe = probe_branch_refs(repo, refs.upstream_ref, viewed);
  refs.has_upstream = probe.has_upstream;
  refs.is_remote_branch = probe.is_remote_branch;
  return refs;
}

// Picks a range from the lane and the kind of ref, then walks it. For "feature" with upstream
// "origin/feature", the local lane is "origin/feature..feature" and the remote lane is all of
// "origin/feature". A remote branch has only a remote lane, and a branch without upstream only a
// local one; the missing lane is an empty list, not an error.
std::expected<std::vector<TimelineItem>, vcs::VcsErrorKind> walk_lane(
    const git::GitRepoHandles& repo, const LaneRefs& refs, Lane lane, const TagLookup& tags,
    std::uint32_t skip, std::uint32_t count, const std::optional<std::string>& filter,
    bool all_parents) {
  std::optional<std::string> range;
  if (lane == Lane::Local) {
    if (!refs.is_remote_branch)
      range = refs.has_upstream ? refs.upstream_ref + ".." + refs.local_ref : refs.local_ref;
  } else {
    if (refs.is_remote_branch)
      range = refs.local_ref;
    else if (refs.has_upstream)
      range = refs.upstream_ref;
  }
  if (!range) return std::vector<TimelineItem>{};
  auto commits = walk_log(repo, *range, !all_parents, filter, skip, count);
  if (!commits) return std::unexpected(std::move(commits.error()));
  // Holds what the upstream has and the local ref lacks. If the branch is 3 commits behind, those
  // 3 are marked remote-only in the remote lane and the shared history is not.
  CommitIdSet incoming;
  if (lane == Lane::Remote && !refs.is_remote_branch)
    incoming = git::rev_list_set(repo, refs.local_ref + ".." + refs.upstream_ref);
  // Without an upstream the lane is the branch's whole history: what a remote-tracking ref
  // holds is pushed all the same (no remote-tracking ref at all: all of it is local).
  std::optional<CommitIdSet> unpushed;
  if (lane == Lane::Local && !refs.has_upstream)
    unpushed = git::commits_on_no_remote(repo, refs.local_ref);
  return decorate(std::move(*commits), tags, lane == Lane::Local, &incoming,
                  unpushed ? &*unpushed : nullptr);
}

std::expected<bool, vcs::VcsErrorKind> load_timeline(GitService& service,
                                                     const vcs::OperationContext& control,
                                                     std::uint32_t limit) {
  (void)control;
  GitServiceState& state = *service.state();
  const git::GitRepoHandles& repo = service.repo();
  const std::string viewed = state.viewed_ref();
  auto refs_task =
      rt::spawn_blocking([&] { return resolve_lane_refs(repo, state.repo_root(), viewed); });
  auto tags_task = rt::spawn_blocking([&] {
    auto tags = git::list_tags(repo);
    // A failed tag listing gives an empty lookup, so the timeline still loads, only without tags.
    return tags ? tags_by_commit(*tags) : TagLookup{};
  });
  auto parent_task = rt::spawn_blocking([&] { return resolve_parent_ref(service, viewed); });
  // All three are joined before any is looked at: they read the service by reference.
  auto refs_joined = vcs::joined(refs_task.join());
  auto tags_joined = vcs::joined(tags_task.join());
  auto parent_joined = vcs::joined(parent_task.join());
  if (!refs_joined) return std::unexpected(std::move(refs_joined.error()));
  if (!tags_joined) return std::unexpected(std::move(tags_joined.error()));
  if (!parent_joined) return std::unexpected(std::move(parent_joined.error()));
  const LaneRefs refs = std::move(*refs_joined);
  const TagLookup tags = std::move(*tags_joined);
  const std::optional<std::string> parent = std::move(*parent_joined);

  auto local_task = rt::spawn_blocking(
      [&] { return walk_lane(repo, refs, Lane::Local, tags, 0, limit, std::nullopt, false); });
  auto remote_task = rt::spawn_blocking(
      [&] { return walk_lane(repo, refs, Lane::Remote, tags, 0, limit, std::nullopt, false); });
  TimelineSnapshot snapshot;
  if (parent) {
    // The limit of this function is not passed on: the set sizes are capped by the default of
    // compute_lane_sets, apart from the number of commits walked per lane.
    snapshot.lanes = compute_lane_sets(repo, refs.local_ref, *parent);
    const LaneSets& l = *snapshot.lanes;
    // The parent lane is walked only if it has something to show. Truncated sets are empty, so
    // that flag has to be tested by itself. The walk starts at parent_walk_base when there is one,
    // and otherwise at the local ref; if it fails, the snapshot goes on without a parent lane.
    if (l.truncated || l.parent_walk_base || !l.parent_only.empty()) {
      const std::string range = l.parent_walk_base.value_or(refs.local_ref) + ".." + *parent;
      if (auto commits = walk_log(repo, range, true, std::nullopt, 0, limit))
        snapshot.parent_lane = decorate(std::move(*commits), tags, false, nullptr);
    }
  }
  // Both tasks hold references to refs, tags and limit in this frame, so both are joined before
  // either error can return.
  auto local = vcs::joined(local_task.join());
  auto remote = vcs::joined(remote_task.join());
  if (!local) return std::unexpected(std::move(local.error()));
  if (!remote) return std::unexpected(std::move(remote.error()));
  snapshot.local = std::move(*local);
  snapshot.remote = std::move(*remote);
  return state.timeline.set(std::move(snapshot));
}

}  // namespace qm2::git_service
