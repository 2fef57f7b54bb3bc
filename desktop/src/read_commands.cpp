/*
 * Answers the commands that query a project (working copy status, commit details, timelines,
 * lanes, refs, merges, pull state) and the one that concludes a resolved merge. Each command body
 * first calls read_target, which finds the project and the service of its kind, then takes the
 * Vorn path when that service is set and the Git path otherwise. The Vorn paths are built here
 * from cached service state and repository queries, in the same view types the Git service
 * returns, so both kinds share one conversion to JSON. Errors of the version control layer become
 * display texts at the end of a body.
 */
#include "desktop/read_commands.hpp"

#include <qm2-git-service/actions/working_copy.hpp>
#include <qm2-git-service/read_views.hpp>
#include <qm2-vorn-service/actions/operations.hpp>
#include <qm2-vorn-service/continue_commit.hpp>
#include <qm2-vorn-service/lanes.hpp>
#include <qm2-vorn-service/service.hpp>
#include <qm2-vorn/ops/branch_info.hpp>
#include <qm2-vorn/ops/revision_queries.hpp>

#include <fmt/format.h>
#include <facilities/text/lowercase.hpp>
#include <facilities/text/white_space.hpp>
#include <qm2-logging/event.hpp>

#include <algorithm>
#include <set>

#include "desktop/app_state.hpp"
#include "desktop/call.hpp"
#include "desktop/command_table.hpp"
#include "facilities/json/lossy_dump.hpp"

namespace desktop {

namespace {

namespace gs = qm2::git_service;
namespace vs = qm2::vorn_service;
namespace vcs = qm2::vcs;
using Json = nlohmann::ordered_json;

// The project a read command works on, with the service of its kind.
struct ReadTarget {
  std::shared_ptr<ProjectService> project;
  // After a successful read_target exactly one of the two services is set, so a body tests vorn
  // and may otherwise use git without a further check.
  std::shared_ptr<gs::GitService> git;
  std::shared_ptr<vs::VornProjectService> vorn;
};

// Finds the project named by the call and the service to read it with. With git_only a Vorn
// project is also sent through require_git_service, so it fails with that function's text on
// unsupported projects and not with the general unavailable text.
std::expected<ReadTarget, std::string> read_target(const Call& call, bool git_only) {
  auto project = lookup_project(*call.state, uuid_arg(call, "projectId"));
  if (!project) return std::unexpected(std::move(project.error()));
  ReadTarget target{*project, nullptr, nullptr};
  if (git_only || (*project)->kind != ProjectKind::Vorn) {
    auto access = require_git_service(**project);
    if (!access) return std::unexpected(std::move(access.error()));
    target.git = (*access)->git_service();
  } else if ((*project)->vorn) {
    target.vorn = (*project)->vorn->vorn_service();
  }
  // Reached with neither service when the project is known but its service, or what that service
  // hands out, is not set.
  if (!target.git && !target.vorn) return std::unexpected(command_unavailable_text(call.name()));
  return target;
}

std::uint32_t u32_arg(const Call& call, const char* key, std::uint32_t fallback) {
  auto it = call.args.find(key);
  // The fallback covers a missing key and also a value of another type: a string, a fraction or a
  // negative number is treated as if it had not been sent.
  if (it == call.args.end() || !it->is_number_unsigned()) return fallback;
  return it->get<std::uint32_t>();
}

// Git's bytes that are not UTF-8 are replaced rather than failing the whole answer.
Json lossy(const Json& value) { return Json::parse(facilities::json::dump_lossy(value)); }

// Turns a list of items into a JSON array, or the error into its display text. The byte
// replacement runs once over the finished array, not once per item.
CommandResult items_json(
    const std::expected<std::vector<gs::TimelineItem>, vcs::VcsErrorKind>& items) {
  if (!items) return std::unexpected(vcs::display_vcs_error(items.error()));
  Json out = Json::array();
  for (const auto& item : *items) out.push_back(gs::to_json(item));
  return lossy(out);
}

template <class T>
CommandResult displayed(const std::expected<T, vcs::VcsErrorKind>& value) {
  if (!value) return std::unexpected(vcs::display_vcs_error(value.error()));
  return lossy(gs::to_json(*value));
}

namespace vb = qm2::vorn_backend;
using Status = qm2::git::GitFileStatus;

// True when no character differs from '0', so "000" passes and "0a0" does not. An empty id passes
// too, since nothing in it differs.
bool all_zero(std::string_view id) { return id.find_first_not_of('0') == std::string_view::npos; }

// The parent a revision-info answer reports, none when it fails or is empty.
std::optional<std::string> reported_parent(const vs::VornProjectService& s, std::string_view rev) {
  auto info = vb::revision_info(s.state()->root(), s.identity_name(), rev, vb::fresh_op_context());
  if (!info || info->parent.empty()) return std::nullopt;
  return info->parent;
}

// Builds the status view in order: branch and merge flag from the summary, files and conflicts
// from the changes, then the operation in progress, and last the revision of the other side. The
// later steps read what the earlier ones put into the view, so their order matters.
Json vorn_working_copy_status(vs::VornProjectService& s) {
  const vs::VornServiceState& state = *s.state();
  // Before the opening's background load has filled the views they are read here, from the
  // repository: a merge in progress, its branch and its conflicts are there from the start. A
  // repository that cannot be read leaves them empty, as before; the status never fails.
  if (!state.summary.get() || !state.changes.get()) (void)s.load_changes(true);
  gs::WorkingCopyView view;
  bool incoming = false;
  if (auto summary = state.summary.get()) {
    // An empty name leaves the branch unset, which the view keeps apart from a name and which the
    // choice of "origin/" or "remote" below relies on.
    if (!summary->branch_name.empty()) view.status.branch = summary->branch_name;
    incoming = summary->merge_recorded;
    view.status.needs_sync = summary->off_local_head;
  }
  std::vector<std::string> conflicts;
  // The changes' model holds the working copy's files with their status.
  if (auto changes = state.changes.get()) {
    view.status.entries = gs::status_entries_of(changes->tree);
    for (const auto& node : changes->tree.nodes) {
      // Only files marked as conflicted go on; their paths are collected for the operation record
      // and their display data is stored under the same path.
      if (node.kind != vcs::GitEntryKind::File ||
          static_cast<Status::Code>(node.status) != Status::Code::Conflicted)
        continue;
      view.conflict_metadata[node.path] =
          vcs::ConflictMetadata{node.thumbnail_key, node.object_class, node.display_name};
      conflicts.push_back(node.path);
    }
  }
  using Op = vcs::InProgressOperation;
  Op& op = view.status.in_progress;
  const std::string branch = view.status.branch.value_or("");
  // An operation held by the service outranks the merge flag read from the repository, and
  // leftover conflicts are looked at last. Moving a later case up would hide the more exact
  // answer.
  const auto active = s.active_op();
  if (active && active->kind == vs::ActiveOp::Kind::Merge) {
    op = Op{Op::Type::Merge, active->first, active->second, {}, {}, 0, 0, conflicts};
  } else if (active && active->kind == vs::ActiveOp::Kind::Revert) {
    // A revert fills the second pair of text fields and reports 1 and 1 in the number fields,
    // where a merge fills the first pair and reports 0 and 0.
    op = Op{Op::Type::Revert, {}, {}, active->first, active->second, 1, 1, conflicts};
  } else if (active) {
    // Any other active kind is shown as a merge from the remote: on branch main the source text is
    // "origin/main", and with no branch known it is plain "remote".
    op = Op{
        Op::Type::Merge, view.status.branch ? "origin/" + branch : "remote", branch, {}, {}, 0, 0,
        conflicts};
  } else if (incoming) {
    // "incoming" is a stand-by text; the branch_info step below replaces the source branch when
    // the repository records one.
    op = Op{Op::Type::Merge, "incoming", branch, {}, {}, 0, 0, conflicts};
  } else if (!conflicts.empty()) {
    // Conflicted files with no operation to explain them give Stale, so is_merging stays false
    // although conflicts are listed.
    op = Op{Op::Type::Stale, {}, {}, {}, {}, 0, 0, conflicts};
  }
  view.status.is_merging = op.type == Op::Type::Merge;
  // The repository is asked for the other side only while an operation is shown. If branch_info
  // fails, status is empty and the view goes out without side revisions.
  if (op.type != Op::Type::None) {
    auto status = vb::branch_info(state.root(), s.identity_email(), vb::fresh_op_context(), false);
    // A merge this service did not begin (another window, another run) names its source as
    // the repository records it.
    if (status && !active && incoming)
      if (auto source = vs::recorded_merge_source(s, *status)) op.source_branch = *source;
    std::optional<std::string> theirs;
    if (status && status->merge_staged) {
      // When the merged revision equals the current one it cannot serve as the other side, so the
      // parent of the staged revision is used. With revision A, merged A and staged B the answer
      // is B's parent; with merged C it is C itself.
      theirs = status->revision_merged == status->revision
                   ? reported_parent(s, status->revision_staged)
                   : std::optional(status->revision_merged);
    } else if (status) {
      // Read afresh, since the first copy was taken before the repository calls. For a revert the
      // other side is the parent of the revision being reverted, the state to which the revert
      // goes back.
      const auto again = s.active_op();
      if (again && again->kind == vs::ActiveOp::Kind::Revert)
        theirs = reported_parent(s, again->first);
    }
    // Set only when a revision was found, so a failed lookup leaves the field unset and does not
    // pair "HEAD" with an empty id.
    if (theirs) view.status.conflict_side_revs = qm2::git::ConflictSideRevs{"HEAD", *theirs};
  }
  return gs::to_json(view);
}

// Resolves rev first and reads the metadata by the resolved id, so sha in the answer is that id
// even when the caller passed another form. A failure of either step fails the command; metadata
// that is merely absent becomes empty text.
std::expected<gs::CommitSummary, vcs::VcsErrorKind> vorn_commit_summary(vs::VornProjectService& s,
                                                                        const std::string& rev) {
  const auto root = s.state()->root();
  const std::string identity = s.identity_name();
  auto revision = vb::resolve_local_head(root, identity, rev, vb::fresh_op_context());
  if (!revision) return std::unexpected(std::move(revision.error()));
  auto meta = vb::revision_metadata(root, identity, *revision, vb::fresh_op_context());
  if (!meta) return std::unexpected(std::move(meta.error()));
  gs::CommitSummary out;
  out.sha = *revision;
  out.author = meta->created_by.value_or("");
  out.message = meta->message.value_or("");
  if (meta->timestamp_ms) out.date = vb::revision_date_text(*meta->timestamp_ms);
  // The branch name is an extra: a failed lookup gives an empty name, and the rest of the summary
  // is still returned.
  if (meta->branch_id)
    out.branch = vb::branch_name_lookup(root, identity, *meta->branch_id).value_or("");
  return out;
}

// Cuts one page out of records. Of 120 records, skip 100 and limit 50 give the last 20; a skip at
// or past the end gives an empty list.
std::vector<gs::TimelineItem> timeline_items(const std::vector<vb::HistoryRecord>& records,
                                             std::uint64_t skip, std::uint64_t limit) {
  std::vector<gs::TimelineItem> out;
  for (std::uint64_t i = skip; i < records.size() && out.size() < limit; ++i)
    out.push_back(vs::timeline_entry(records[i]));
  return out;
}

// skip + count in 64 bits, held to what a history walk can be asked for.
std::uint32_t walk_length(std::uint64_t skip, std::uint64_t count) {
  // In 32 bits, 4294967290 + 50 would wrap to 44 and ask for a very short walk; here the sum is
  // held at 4294967295.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(skip + count, UINT32_MAX));
}

// Only the first page can come from the cache. Later pages, and a first page with nothing cached,
// are fetched from the repository and not stored in the cache here.
std::expected<std::vector<gs::TimelineItem>, vcs::VcsErrorKind> vorn_timeline_page(
    vs::VornProjectService& s, std::uint32_t skip) {
  vs::VornServiceState& state = *s.state();
  // The cached page is answered only while the heads on disk are the ones it was loaded from.
  if (skip == 0 && state.history.is_loaded())
    if (auto caught_up = s.reload_moved_heads(); !caught_up)
      return std::unexpected(std::move(caught_up.error()));
  if (skip == 0)
    if (auto cached = state.history.get()) {
      std::vector<gs::TimelineItem> out;
      // The cached list may hold more than one page, so the copy stops at the page size.
      for (std::size_t i = 0; i < cached->size() && i < gs::kTimelinePageSize; ++i)
        out.push_back((*cached)[i]);
      return out;
    }
  const auto viewed = s.viewed_branch_name();
  // The fetch takes a length but no offset, so it covers the skipped rows as well and the page is
  // cut out afterwards: skip 200 asks for 200 rows plus one page.
  auto records = s.provider().fetch_history(walk_length(skip, gs::kTimelinePageSize), state.root(),
                                            state.remote_heads_snapshot(), std::nullopt, viewed);
  if (!records) return std::unexpected(std::move(records.error()));
  // Only the first record marked as remote updates the stored remote head, hence the break; going
  // on would overwrite it with a later record of the walk.
  for (const auto& r : *records)
    if (r.is_remote) {
      state.set_remote_head(r.branch, r.id);
      break;
    }
  if (std::uint64_t{skip} >= records->size()) return std::vector<gs::TimelineItem>{};
  return timeline_items(*records, skip, gs::kTimelinePageSize);
}

// The parent lane: the parent branch's revisions (the cached list when it covers the page or
// is shorter than a page, else fetched) less those of the branch's own first page, filtered.
std::expected<std::vector<gs::TimelineItem>, vcs::VcsErrorKind> vorn_parent_lane(
    vs::VornProjectService& s, const std::optional<std::string>& filter, std::uint32_t skip,
    std::uint32_t limit) {
  vs::VornServiceState& state = *s.state();
  const auto lanes = s.lane_sets();
  // No lane sets means there is no parent lane to show, which is an empty list and not an error.
  if (!lanes) return std::vector<gs::TimelineItem>{};
  const std::uint64_t wanted = std::uint64_t{skip} + limit;
  auto records = state.parent_revisions();
  // A cached list of at least one page may have been cut off at its length, so it is dropped when
  // the request reaches beyond it. A list shorter than a page is taken as complete and kept, since
  // a longer fetch would add nothing.
  if (records && records->size() < wanted && records->size() >= gs::kTimelinePageSize)
    records.reset();
  if (!records) {
    auto fetched =
        s.provider().fetch_history(walk_length(skip, limit), state.root(),
                                   state.remote_heads_snapshot(), std::nullopt, lanes->parent_ref);
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    records = std::move(*fetched);
  }
  std::set<std::string> own;
  // Uses whatever history is cached at this moment and does not load it: with none cached, own
  // stays empty and no revision is left out.
  if (auto page = state.history.get())
    for (const auto& entry : *page) own.insert(entry.commit.id);
  // Stays empty for no filter and for one of white space alone, and an empty needle lets each
  // entry through. It is lowercased here, once, before the loop.
  std::string needle;
  if (filter)
    needle = facilities::text::unicode_lowercase(facilities::text::trim_white_space(*filter));
  std::vector<gs::TimelineItem> lane;
  for (const auto& r : *records) {
    if (own.contains(r.id)) continue;
    auto item = vs::timeline_entry(r);
    if (!needle.empty() && !gs::commit_matches(item.commit, needle)) continue;
    lane.push_back(std::move(item));
  }
  std::vector<gs::TimelineItem> out;
  // skip and limit count the rows that are left, not the records fetched: if 30 of 100 records are
  // the branch's own, 70 remain, and skip 50 with limit 50 gives 20.
  for (std::uint64_t i = skip; i < lane.size() && out.size() < limit; ++i)
    out.push_back(std::move(lane[i]));
  return out;
}

// Text without a colon is returned as it came, with no check that it exists. Otherwise the first
// colon splits it, so "abc:dir/x:y" asks for "dir/x:y" at "abc".
std::expected<std::string, vcs::VcsErrorKind> vorn_resolve_ref(vs::VornProjectService& s,
                                                               const std::string& rev) {
  const auto colon = rev.find(':');
  if (colon == std::string::npos) return rev;
  return vs::resolve_blob_address(s, rev.substr(0, colon), rev.substr(colon + 1));
}

// The counts are those of the timeline's first page, checked against the heads on disk as that
// page is: a history restored from a snapshot, or loaded before another process or a failed
// sync moved a head, is read again before it is counted. Until a timeline is loaded the cell
// holds a guess from revision numbers, which a copy that never pushed (its remote number 0)
// gets wrong, so it is never answered.
std::expected<vcs::PullStateInfo, vcs::VcsErrorKind> vorn_pull_state(vs::VornProjectService& s) {
  vs::VornServiceState& state = *s.state();
  // Both calls only bring the cached history up to date; the counts are then taken from the cache,
  // and a cache still empty after success is reported as an internal error.
  auto current = state.history.is_loaded() ? s.reload_moved_heads() : s.load_history();
  if (!current) return std::unexpected(std::move(current.error()));
  if (auto history = state.history.get()) return vs::pull_state_of(*history);
  return std::unexpected(
      vcs::VcsErrorKind{vcs::VcsErrorKind::Internal{"pull_state not loaded after load_history"}});
}

// Lists what a merge brought in: the revisions of its second side that the first side does not
// have. A revision that cannot be resolved gives an empty list and a debug entry, while a failed
// walk of the sides is an error.
std::expected<std::vector<gs::TimelineItem>, vcs::VcsErrorKind> vorn_merge_commits(
    vs::VornProjectService& s, const std::string& sha, std::uint32_t skip, std::uint32_t limit) {
  const auto root = s.state()->root();
  const std::string identity = s.identity_name();
  auto info = vb::revision_info(root, identity, sha, vb::fresh_op_context());
  if (!info) {
    qm2::logging::emit(
        "app", qm2::logging::Level::Debug,
        {{"message", "merge expansion: revision not resolvable"}, {"revision", sha}});
    return std::vector<gs::TimelineItem>{};
  }
  // A revision with no merge parent, given as empty or as all zeros, is not a merge and so brought
  // nothing.
  if (info->merge_parent.empty() || all_zero(info->merge_parent))
    return std::vector<gs::TimelineItem>{};
  // Kept as a lambda so that the second try repeats the same walk with an operation context of its
  // own.
  auto walk = [&] {
    return vs::merge_side_ancestors(root, identity, info->parent, vb::fresh_op_context(),
                                    info->merge_parent);
  };
  auto sides = walk();
  if (!sides) {
    // A refused sign-in is repaired once by the service's hook, then both walks run again.
    if (auto hook = s.auth_hook(); hook && *hook && (*hook)(true)) sides = walk();
    if (!sides) {
      qm2::logging::emit("app", qm2::logging::Level::Debug,
                         {{"message", "merge expansion: could not resolve a side of the merge"},
                          {"revision", sha},
                          {"error", vcs::display_vcs_error(sides.error())}});
      return std::unexpected(std::move(sides.error()));
    }
  }
  // The difference is taken by id and keeps the order of the second side: with A, B, C on the
  // first and D, B, C on the second, only D remains. Paging comes after it, so skip counts brought
  // revisions.
  std::set<std::string> shared;
  for (const auto& r : sides->first) shared.insert(r.id);
  std::vector<vb::HistoryRecord> brought;
  for (const auto& r : sides->second)
    if (!shared.contains(r.id)) brought.push_back(r);
  return timeline_items(brought, skip, limit);
}

// Unlike vorn_merge_commits, an unresolvable revision is an error here. A revision that is not a
// merge gives no value, which the command answers as null.
std::expected<std::optional<std::string>, vcs::VcsErrorKind> vorn_merge_source(
    vs::VornProjectService& s, const std::string& sha) {
  const auto root = s.state()->root();
  const std::string identity = s.identity_name();
  auto info = vb::revision_info(root, identity, sha, vb::fresh_op_context());
  if (!info) return std::unexpected(std::move(info.error()));
  if (info->merge_parent.empty() || all_zero(info->merge_parent)) return std::nullopt;
  return vb::revision_branch_name(root, identity, info->merge_parent);
}

}  // namespace

CommandResult body_working_copy_status(Call& call) {
  auto target = read_target(call, false);
  if (!target) return std::unexpected(std::move(target.error()));
  if (target->vorn) return lossy(vorn_working_copy_status(*target->vorn));
  return displayed(gs::working_copy_view(*target->git));
}

// Answers true when the operation was concluded. For Vorn, an outcome other than Done gives false
// and not an error, so the caller can tell "not yet" from a failure.
CommandResult body_finalize_if_resolved(Call& call) {
  auto target = read_target(call, false);
  if (!target) return std::unexpected(std::move(target.error()));
  if (target->vorn) {
    // Nothing in progress: nothing to conclude, and the backend is not asked.
    if (!target->vorn->active_op()) return false;
    auto done = vs::continue_commit(*target->vorn, vb::fresh_op_context());
    if (!done) return std::unexpected(vcs::display_vcs_error(done.error()));
    return done->kind == vs::ContinueOutcome::Kind::Done;
  }
  auto done = gs::finalize_if_resolved(*target->git, vcs::OperationContext{});
  if (!done) return std::unexpected(vcs::display_vcs_error(done.error()));
  return *done;
}

CommandResult body_get_commit_info(Call& call) {
  auto target = read_target(call, false);
  if (!target) return std::unexpected(std::move(target.error()));
  if (target->vorn) return displayed(vorn_commit_summary(*target->vorn, text_arg(call, "rev")));
  return displayed(gs::commit_summary(target->git->repo(), text_arg(call, "rev")));
}

CommandResult body_get_timeline_commits(Call& call) {
  auto target = read_target(call, false);
  if (!target) return std::unexpected(std::move(target.error()));
  if (target->vorn) return items_json(vorn_timeline_page(*target->vorn, u32_arg(call, "skip", 0)));
  return items_json(gs::timeline_commits_page(*target->git, u32_arg(call, "skip", 0)));
}

CommandResult body_get_timeline_section(Call& call) {
  auto target = read_target(call, true);
  if (!target) return std::unexpected(std::move(target.error()));
  // Only the exact word "remote" selects the remote lane; other text falls to the local one
  // without an error.
  const auto lane = text_arg(call, "section") == "remote" ? gs::Lane::Remote : gs::Lane::Local;
  return items_json(gs::timeline_section(*target->git, lane, optional_text_arg(call, "filter"),
                                         u32_arg(call, "skip", 0), u32_arg(call, "limit", 50)));
}

CommandResult body_get_lane_sets(Call& call) {
  auto target = read_target(call, false);
  if (!target) return std::unexpected(std::move(target.error()));
  const auto lanes = target->vorn ? target->vorn->lane_sets() : gs::current_lane_sets(*target->git);
  if (!lanes) return nullptr;
  return lossy(vcs::to_json(*lanes));
}

CommandResult body_resolve_ref(Call& call) {
  auto target = read_target(call, false);
  if (!target) return std::unexpected(std::move(target.error()));
  auto id = target->vorn ? vorn_resolve_ref(*target->vorn, text_arg(call, "rev"))
                         : qm2::git::rev_parse(target->git->repo(), text_arg(call, "rev"),
                                               vcs::CancelToken());
  if (!id) return std::unexpected(vcs::display_vcs_error(id.error()));
  return lossy(Json(*id));
}

CommandResult body_get_parent_lane(Call& call) {
  auto target = read_target(call, false);
  if (!target) return std::unexpected(std::move(target.error()));
  if (target->vorn)
    return items_json(vorn_parent_lane(*target->vorn, optional_text_arg(call, "filter"),
                                       u32_arg(call, "skip", 0), u32_arg(call, "limit", 50)));
  return items_json(gs::parent_lane_page(*target->git, optional_text_arg(call, "filter"),
                                         u32_arg(call, "skip", 0), u32_arg(call, "limit", 50)));
}

CommandResult body_get_merge_commits(Call& call) {
  auto target = read_target(call, false);
  if (!target) return std::unexpected(std::move(target.error()));
  const auto sha = text_arg(call, "mergeSha");
  const auto skip = u32_arg(call, "skip", 0), limit = u32_arg(call, "limit", 50);
  if (target->vorn) return items_json(vorn_merge_commits(*target->vorn, sha, skip, limit));
  return items_json(gs::merge_commits_page(target->git->repo(), sha, skip, limit));
}

CommandResult body_get_merge_source_branch(Call& call) {
  auto target = read_target(call, false);
  if (!target) return std::unexpected(std::move(target.error()));
  auto name = target->vorn
                  ? vorn_merge_source(*target->vorn, text_arg(call, "commitSha"))
                  : gs::merge_source_branch(target->git->repo(), text_arg(call, "commitSha"));
  // Two layers are opened here: the outer one holds a failure, which becomes an error text, and
  // the inner one a missing name, which becomes null.
  if (!name) return std::unexpected(vcs::display_vcs_error(name.error()));
  if (!*name) return nullptr;
  return lossy(Json(**name));
}

CommandResult body_get_pull_state(Call& call) {
  auto target = read_target(call, false);
  if (!target) return std::unexpected(std::move(target.error()));
  auto preview =
      target->vorn ? vorn_pull_state(*target->vorn) : gs::pull_state_preview(*target->git);
  if (!preview) return std::unexpected(vcs::display_vcs_error(preview.error()));
  return lossy(vcs::to_json(*preview));
}

}  // namespace desktop
