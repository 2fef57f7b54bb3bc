#include "qm2-vorn-service/actions/branches.hpp"

#include <set>
#include <unordered_set>

#include "qm2-logging/event.hpp"
#include "qm2-vorn-service/continue_commit.hpp"
#include "qm2-vorn-service/refresh.hpp"
#include "qm2-vorn-service/remote_heads.hpp"
#include "qm2-vorn/backend/call_globals.hpp"
#include "qm2-vorn/backend/event_fields.hpp"
#include "qm2-vorn/backend/metadata_value.hpp"
#include "qm2-vorn/backend/vorn_errors.hpp"
#include "qm2-vorn/ops/branch_info.hpp"
#include "qm2-vorn/ops/branch_switch.hpp"
#include "qm2-vorn/ops/revision_queries.hpp"
#include "qm2-vorn/ops/store_flush.hpp"
#include "vorn/local_command_wait.hpp"

namespace qm2::vorn_service {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

vcs::BranchInfo branch_info_of(const VornBranchEntry& e, const RevisionMetadata& meta,
                               const std::map<std::string, std::string>& remote_heads) {
  vcs::BranchInfo b;
  b.name = e.name;
  b.is_current = e.current;
  b.is_remote = e.location == 1;
  const auto head = remote_heads.find(e.id);
  if (head != remote_heads.end()) {
    b.upstream = e.name;
    b.out_of_sync = head->second != e.latest;
  }
  b.last_commit_date = meta.timestamp ? *meta.timestamp : e.created;
  if (meta.author)
    b.last_commit_name = meta.author;
  else if (!e.creator.empty())
    b.last_commit_name = e.creator;
  b.id = e.id;
  if (!vorn_backend::all_zero_hex(e.latest)) b.head = e.latest;
  return b;
}

}  // namespace

RevisionDetails revision_details_of(const RevisionMetadata& metadata) {
  RevisionDetails out;
  out.text = metadata.author;
  out.flag = metadata.timestamp.has_value();
  if (metadata.timestamp) out.value = static_cast<std::uint64_t>(*metadata.timestamp);
  return out;
}

RevisionMetadata revision_metadata_of(const RevisionDetails& details) {
  RevisionMetadata out;
  out.author = details.text;
  if (details.flag) out.timestamp = static_cast<std::int64_t>(details.value);
  return out;
}

RevisionMetadata revision_metadata(const vorn_backend::EventList& events) {
  RevisionMetadata out;
  for (const auto& e : events) {
    if (e.name != "metadata") continue;
    const json record = vorn_backend::event_record(e);
    const std::string key = vorn_backend::field_text(record, "key");
    const json* data = vorn_backend::tagged_value(record).data;
    if (!data) continue;
    if (key == "timestamp" && data->is_number_integer()) {
      const std::int64_t ms = data->is_number_unsigned()
                                  ? static_cast<std::int64_t>(data->get<std::uint64_t>())
                                  : data->get<std::int64_t>();
      out.timestamp = vorn_backend::floor_div(ms, 1000);
    } else if (key == "created-by" && data->is_string() && !data->get<std::string>().empty()) {
      out.author = data->get<std::string>();
    }
  }
  return out;
}

void VornProjectService::note_pushed(const std::optional<std::string>& branch) {
  auto local = provider_->list_local_branches(state_->root(), vorn_backend::fresh_op_context());
  if (!local) return;
  // A push names its branch by id (a submit's) or by name, as the library takes a reference.
  const VornBranchEntry* by_name = nullptr;
  for (const auto& e : *local) {
    if (branch ? e.id == *branch : e.current) return state_->note_pushed_head(e.id, e.latest);
    if (branch && !by_name && e.name == *branch) by_name = &e;
  }
  if (by_name) state_->note_pushed_head(by_name->id, by_name->latest);
}

Result VornProjectService::load_branches(ServerBranches server) {
  const fs::path& root = state_->root();
  auto local = provider_->list_local_branches(root, vorn_backend::fresh_op_context());
  if (!local) return std::unexpected(std::move(local.error()));
  std::set<std::string> local_ids;
  vorn_backend::branch_id_set(*local, local_ids);
  std::string local_heads = local_heads_text(*local);

  std::optional<std::vector<VornBranchEntry>> remote;
  std::map<std::string, std::string> heads;
  if (server == ServerBranches::last_known) {
    // The heads and the remote-only branches of one answer, so the list is the one an asked
    // load gave then, with the heads heard since (this process's pushes among them) on top.
    if (auto answer = state_->last_server_answer()) {
      heads = vorn_backend::latest_by_branch_id(answer->branches);
      for (auto& [branch, revision] : answer->since) heads.insert_or_assign(branch, revision);
      remote = std::move(answer->branches);
    } else {
      heads = state_->remote_heads_snapshot();
    }
  } else if (auto fetched = fetch_remote_heads(*this)) {
    state_->remember_server_answer(*fetched);
    heads = vorn_backend::latest_by_branch_id(*fetched);
    if (server == ServerBranches::asked_and_kept) state_->replace_remote_heads(heads);
    remote = std::move(*fetched);
  } else {
    heads = state_->remote_heads_snapshot();
  }
  std::vector<VornBranchEntry> entries = std::move(*local);
  // A remote-only branch's revision may be the server's alone: without asking the server its
  // details are the ones cached.
  const std::size_t asked_up_to =
      server == ServerBranches::last_known ? entries.size() : std::size_t(-1);
  if (remote) {
    for (auto& e : *remote)
      if (!local_ids.contains(e.id)) entries.push_back(std::move(e));
  }

  auto& clock = *seams_.clock;
  const auto deadline = clock.now() + kMetadataDeadline;
  std::size_t runs = 0;
  std::vector<vcs::BranchInfo> result;
  result.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const VornBranchEntry& e = entries[i];
    const std::string identity = identity_name();
    RevisionMetadata meta;
    if (auto hit = cached_revision_details(e.latest)) {
      meta = revision_metadata_of(*hit);
    } else if (i < asked_up_to && runs < kMaxMetadataRuns && clock.now() < deadline) {
      ++runs;
      vorn::VornRevisionInfoArgs args;
      args.revision = e.latest;
      auto events = vorn_backend::run_backend_op("revision-info",
                                                 vorn_backend::new_call_globals(root, identity),
                                                 std::move(args), vorn_backend::fresh_op_context());
      if (events) {
        meta = revision_metadata(*events);
        if (meta.author || meta.timestamp)
          cache_revision_details(e.latest, revision_details_of(meta));
      }
    }
    result.push_back(branch_info_of(e, meta, heads));
  }
  vorn_backend::sort_branch_infos(result);
  const std::uint64_t generation = state_->branches.set_counted(std::move(result));
  remember_heads(branches_source_, std::move(local_heads), generation);
  return {};
}

namespace {

// Where a switch takes the branch's revision from.
enum class SwitchFrom : std::uint8_t {
  // The newer of this copy's latest and the server's: a switch the user asks for.
  latest,
  // This copy's own latest, the server not asked: back to a branch the copy just left.
  this_copy,
};

Result run_branch_switch(VornProjectService& service, const fs::path& root,
                         const std::string& branch, const OpContext& ctx,
                         SwitchFrom from = SwitchFrom::latest) {
  const auto& seams = service.seams();
  const auto& environment = *service.provider().environment();
  if (from == SwitchFrom::this_copy) {
    if (seams.branch_switch_local) return seams.branch_switch_local(root, branch, ctx);
    return vorn_backend::branch_switch_local(environment, root, branch, ctx);
  }
  if (seams.branch_switch) return seams.branch_switch(root, branch, ctx);
  return vorn_backend::branch_switch(environment, root, branch, ctx);
}

std::expected<std::string, vcs::VcsErrorKind> current_branch_name(VornProjectService& service,
                                                                  const fs::path& root,
                                                                  const OpContext& ctx) {
  auto status = vorn_backend::branch_info(root, service.identity_email(), ctx, false);
  if (!status) return std::unexpected(std::move(status.error()));
  return std::move(status->branch_name);
}

}  // namespace

Result switch_branch(VornProjectService& service, const std::string& branch, const OpContext& ctx) {
  const vorn::LocalCommandWait bound;
  const fs::path root = service.state()->root();
  if (auto switched = run_branch_switch(service, root, branch, ctx); !switched) return switched;
  service.set_viewed_branch(std::nullopt);
  RefreshPlan plan;
  plan.lane_hint = branch;
  return judge_refresh(run_refresh(service, plan), "vorn: load_branches after branch op failed: ");
}

Result branch_create_op(VornProjectService& service, const OpContext& ctx, const std::string& name,
                        bool checkout) {
  // The library takes its texts up to a NUL byte: such a name would be stored cut, or not as
  // the page wrote it. An empty one names no branch.
  if (name.empty() || name.find('\0') != std::string::npos)
    return std::unexpected(
        vcs::VcsErrorKind{vcs::VcsErrorKind::Internal{std::string(kInvalidBranchNameText) + name}});
  // The create, the switch and the reloads after them wait on the server one bound in all.
  const vorn::LocalCommandWait bound;
  const fs::path root = service.state()->root();
  // The reads, the create, the flushes, the switch and the reloads share one open store.
  const vorn_backend::StoreHold store(root);
  std::shared_ptr<void> hold = service.begin_operation();
  auto previous = current_branch_name(service, root, ctx);
  if (!previous) return std::unexpected(std::move(previous.error()));

  vorn::VornBranchCreateArgs args;
  args.branch = name;
  // A create that cannot reach the server refuses, as the server would, a name it was last
  // heard to hold: made here, it would become a second branch of that name on the push.
  if (const auto answer = service.state()->last_server_answer())
    args.listed_on_server = find_listed_branch(answer->branches, name) != nullptr ? 1 : 0;
  auto created = vorn_backend::run_backend_op(
      "branch-create", vorn_backend::new_call_globals(root, service.identity_name()),
      std::move(args), ctx);
  vorn_backend::store_flush(root);
  if (!created) return std::unexpected(std::move(created.error()));

  // Whether the library's create moved the working copy is its own business: the copy ends on
  // the branch the caller wants either way. Without checkout the copy goes back to where it
  // stood: the server's newer head of that branch would move it and rewrite its files.
  auto current = current_branch_name(service, root, ctx);
  if (!current) return std::unexpected(std::move(current.error()));
  const std::string wanted = checkout ? name : *previous;
  if (*current != wanted) {
    const SwitchFrom from = checkout ? SwitchFrom::latest : SwitchFrom::this_copy;
    if (auto switched = run_branch_switch(service, root, wanted, ctx, from); !switched)
      return switched;
  }
  hold.reset();

  RefreshPlan plan;
  plan.lane_hint = wanted;
  RefreshResults results = run_refresh(service, plan);
  // A failed tree, changes or history load speaks for the refresh alone.
  if (!*results.tree || !*results.changes || !*results.history) results.branches.reset();
  return judge_refresh(std::move(results), "vorn: load_branches after branch op failed: ");
}

std::optional<vcs::BranchInfo> find_cached_branch(const VornProjectService& service,
                                                  const std::string& name) {
  auto guard = service.state()->branches.read();
  if (!guard->has_value()) return std::nullopt;
  for (const auto& b : **guard)
    if (b.name == name) return b;
  return std::nullopt;
}

const VornBranchEntry* find_listed_branch(const std::vector<VornBranchEntry>& listing,
                                          const std::string& name) {
  // A listing gives an id of zeros to an entry that has none.
  for (const auto& e : listing)
    if (e.name == name && !vorn_backend::all_zero_hex(e.id)) return &e;
  return nullptr;
}

namespace {

bool is_null_revision(std::string_view revision) { return revision == std::string(64, '0'); }

vcs::VcsErrorKind internal_error(std::string text) {
  return vcs::VcsErrorKind{vcs::VcsErrorKind::Internal{std::move(text)}};
}

}  // namespace

std::expected<std::string, vcs::VcsErrorKind> resolve_merge_source_head(VornProjectService& service,
                                                                        const std::string& source,
                                                                        const OpContext& ctx) {
  const fs::path root = service.state()->root();
  const std::string identity = service.identity_name();

  std::string local;
  const auto cached = find_cached_branch(service, source);
  if (cached && !cached->is_remote && cached->head) {
    local = *cached->head;
  } else {
    auto listing = vorn_backend::branch_list(root, identity, ctx);
    if (!listing) return std::unexpected(std::move(listing.error()));
    const VornBranchEntry* listed = find_listed_branch(*listing, source);
    if (listed && !listed->latest.empty() && !is_null_revision(listed->latest)) {
      local = listed->latest;
    } else {
      // Only the server has it: its listed head is what is merged, asked with the full
      // deadlines (this copy has nothing to go on without it).
      const vorn::FullCommandWait lifted;
      auto remote = vorn_backend::branch_list_remote(root, identity, ctx);
      if (!remote) return std::unexpected(std::move(remote.error()));
      const VornBranchEntry* on_server = find_listed_branch(*remote, source);
      if (on_server && !on_server->latest.empty()) {
        if (is_null_revision(on_server->latest))
          return std::unexpected(internal_error("branch `" + source + "` has no revision"));
        return on_server->latest;
      }
      return std::unexpected(internal_error("branch `" + source + "` not found"));
    }
  }

  std::optional<std::string> id;
  if (const auto again = find_cached_branch(service, source); again && again->id) {
    id = again->id;
  } else if (auto listing = vorn_backend::branch_list(root, identity, ctx)) {
    if (const VornBranchEntry* listed = find_listed_branch(*listing, source)) id = listed->id;
  }
  if (!id) return local;
  const auto server = service.state()->remote_head(*id);
  if (!server || *server == local) return local;

  // The server's head is merged only when it already holds the local one.
  auto walk =
      vorn_backend::ancestors_from(std::nullopt, root, service.identity_name(), *server, ctx);
  if (!walk) {
    logging::emit("app", logging::Level::Debug,
                  {{"message",
                    "vorn: could not walk the server head of the merge source, using the local "
                    "head"},
                   {"branch", source},
                   {"error", vcs::display_vcs_error(walk.error())}});
    return local;
  }
  for (const auto& entry : *walk)
    if (entry.id == local || (entry.merge_parent && *entry.merge_parent == local)) return *server;
  return local;
}

std::optional<std::string> pick_merge_base(const std::vector<vorn_backend::HistoryRecord>& first,
                                           const std::vector<vorn_backend::HistoryRecord>& second) {
  std::unordered_set<std::string> ids;
  for (const auto& entry : first) ids.insert(entry.id);
  const vorn_backend::HistoryRecord* candidate = nullptr;
  for (const auto& entry : second) {
    if (!ids.contains(entry.id)) continue;
    if (!candidate || entry.number >= candidate->number) candidate = &entry;
  }
  if (!candidate) return std::nullopt;
  return candidate->id;
}

std::expected<std::optional<std::string>, vcs::VcsErrorKind> find_merge_base(
    const fs::path& root, std::string_view identity, std::string_view first,
    std::string_view second, const OpContext& ctx) {
  auto a = vorn_backend::ancestors_from(std::nullopt, root, identity, first, ctx);
  if (!a) return std::unexpected(std::move(a.error()));
  auto b = vorn_backend::ancestors_from(std::nullopt, root, identity, second, ctx);
  if (!b) return std::unexpected(std::move(b.error()));
  return pick_merge_base(*a, *b);
}

std::expected<MergeStartOutcome, vcs::VcsErrorKind> merge_start_op(VornProjectService& service,
                                                                   const OpContext& ctx,
                                                                   const std::string& source,
                                                                   bool online) {
  // The lookups, the merge, its commit and the reloads wait on the server one bound in all; what
  // only the server holds (a branch, content) is asked with the full deadlines.
  const vorn::LocalCommandWait bound;
  const fs::path root = service.state()->root();
  auto status = vorn_backend::branch_info(root, service.identity_email(), ctx, false);
  if (!status) return std::unexpected(std::move(status.error()));
  const std::string current_branch = status->branch_name;
  const std::string current_revision = status->revision;
  const std::string identity = service.identity_name();

  auto head = resolve_merge_source_head(service, source, ctx);
  if (!head) return std::unexpected(std::move(head.error()));
  if (*head == current_revision) return MergeStartOutcome::UpToDate;
  auto current_line =
      vorn_backend::ancestors_from(std::nullopt, root, identity, current_revision, ctx);
  if (!current_line) return std::unexpected(std::move(current_line.error()));
  auto source_line = vorn_backend::ancestors_from(std::nullopt, root, identity, *head, ctx);
  if (!source_line) return std::unexpected(std::move(source_line.error()));
  // The current revision already holds the source: the source head is the base, or it was
  // merged before (the second parent of a revision the current one descends from), which the
  // base alone does not show.
  const auto base = pick_merge_base(*current_line, *source_line);
  if (base && *base == *head) return MergeStartOutcome::UpToDate;
  for (const auto& entry : *current_line)
    if (entry.merge_parent && *entry.merge_parent == *head) return MergeStartOutcome::UpToDate;

  service.set_active_op(ActiveOp{ActiveOp::Kind::Merge, source, current_branch});
  {
    std::shared_ptr<void> hold = service.begin_operation();
    vorn::VornBranchMergeStartArgs args;
    args.branch = source;
    args.message = "Merge " + source;
    args.no_commit = 1;
    auto globals = online ? vorn_backend::new_call_globals(root, identity)
                          : vorn_backend::new_call_globals_flagged(root, identity);
    auto started =
        vorn_backend::run_backend_op("merge-start", std::move(globals), std::move(args), ctx);
    vorn_backend::store_flush(root);
    if (!started) {
      auto explained = vorn_backend::explain_staged_state(std::move(started.error()), "merging");
      hold.reset();
      service.clear_active_op();
      return std::unexpected(std::move(explained));
    }
  }

  RefreshPlan plan;
  plan.branches = false;
  if (auto loaded = judge_refresh(run_refresh(service, plan), ""); !loaded)
    return std::unexpected(std::move(loaded.error()));
  auto after = vorn_backend::branch_info(root, service.identity_email(), ctx, false);
  if (!after) return std::unexpected(std::move(after.error()));
  constexpr auto kConflicted = static_cast<std::uint8_t>(vcs::TreeFileStatus::conflicted);
  for (const auto& file : after->files)
    if (file.state == kConflicted) return MergeStartOutcome::Conflicts;
  auto committed = continue_commit(service, ctx);
  if (!committed) return std::unexpected(std::move(committed.error()));
  return MergeStartOutcome::Merged;
}

}  // namespace qm2::vorn_service
