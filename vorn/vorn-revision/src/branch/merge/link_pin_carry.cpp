/*
 * Takes a branch merge through a repository's links: the source branch is merged inside each
 * linked repository that takes part, then in the repository itself, and the links' pins are moved
 * to the merged results. The link merges come first, because their conflicts hold back the
 * repository's own merge. A list of link merge entries, each holding a link's record from before
 * its merge, is stored with the staged state after each link, so a later run can go on from there.
 * The same steps exist for one link chosen by path. Results reach disk in a fixed order: pins and
 * entries go into the state, the state is written, and its address becomes the staged anchor.
 */
#include "vorn-revision/branch/merge/link_pin_carry.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "facilities/json/lossy_dump.hpp"
#include "facilities/text/hex.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/branch/merge/merge_start.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/fs/realize.hpp"
#include "vorn-revision/link/link_merge_checks.hpp"
#include "vorn-revision/link/link_path.hpp"
#include "vorn-revision/link/link_pin.hpp"
#include "vorn-revision/link/link_pin_compare.hpp"
#include "vorn-revision/link/link_pin_stage.hpp"
#include "vorn-revision/link/link_registry.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/remote_connection.hpp"
#include "vorn-revision/revision/sync/sync.hpp"
#include "vorn-revision/state/state_data.hpp"
#include "vorn-revision/state/state_write.hpp"
#include "vorn-revision/util/path/shared_path.hpp"

namespace vorn::revision {

namespace es = error_set;
using es::MergeError;
using facilities::text::hex_encode;
using json = nlohmann::ordered_json;

namespace {

constexpr const char* kTarget = "vorn_revision::branch::merge";

// Takes a callable instead of a string, so the message is built only when debug logging is on. The
// callables capture by reference, which is fine because they run before this returns.
template <typename F>
void debug(F&& message) {
  if (base::log_level_enabled(base::kLogDebug)) base::vorn_log(base::kLogDebug, kTarget, message());
}

// The member pointer picks which global to test. Without an execution context each flag reads as
// off, so a call outside one counts as online and not a dry run.
bool call_flag(std::uint8_t VornCallGlobals::*flag) {
  auto context = current_execution_context();
  return context && context->globals.*flag != 0;
}

bool is_zero(const RepositoryId& id) {
  return std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; });
}

// A record with an all-zero branch names none of its own, and the merge then uses the fallback.
// The record itself is not changed: the pins are staged with the raw `record.branch`, so a link
// without a branch is not given one here.
RepositoryId link_branch_of(const LinkRecordFields& record, const RepositoryId& fallback) {
  return is_zero(record.branch) ? fallback : record.branch;
}

// Adds to the flags already set instead of replacing them. It has to run before the state is
// written, or the stored state lacks the marks.
void mark_merge_conflicts(const RevisionState& state) {
  auto d = state.data.write();
  d->set_flags(d->flags() | StateData::kModified | StateData::kConflicts |
               StateData::kOtherParentSet);
}

// The address goes through state_content_address before the read, so callers pass revision
// addresses as they have them.
std::expected<SharedState, MergeError> read_state(const Repository& repository,
                                                  const es::Hash& address,
                                                  const es::ContextMessage& context) {
  return es::with_context<MergeError>(read_state_data(state_content_address(address), repository),
                                      context);
}

// The source branch's latest in a linked repository: its local head, replaced by the remote's
// answer when there is one. Failures count as no answer; zero when nothing is known.
es::Hash linked_source_head(const Repository& linked, const RepositoryId& source_branch) {
  es::Hash head;
  if (auto local = load_branch_head(linked, source_branch)) head = *local;
  // The offline flag is tested before any connection is asked for, so an offline call works from
  // the local head alone.
  if (call_flag(&VornCallGlobals::offline) || !linked.connection ||
      !linked.connection->has_remote())
    return head;
  auto connection = linked.connection->connection();
  if (!connection || !*connection) return head;
  // A remote answer wins even when a local head was found; a failed fetch leaves the local head in
  // place.
  if (auto remote = fetch_remote_branch_latest(**connection, linked.repository_id, source_branch))
    head = *remote;
  return head;
}

// A link that passed the eligibility check, with its path and node as the current state has them.
// `link_branch` already has the fallback applied, while `record.branch` may still be zero.
struct EligibleLink {
  std::string path;
  SharedRepository linked;
  StateNode node;
  RepositoryId link_branch{};
  LinkRecordFields record;
};

// A link whose pin is to move from `record.signature` to `merged_pin`. It comes either from the
// entries of an interrupted run or from a merge made in this one, and the later steps treat both
// alike.
struct MergedLink {
  std::string path;
  SharedPath shared_path;
  SharedRepository linked;
  StateNode node;
  es::Hash merged_pin;
  LinkRecordFields record;  // before the merge: its pin is the old pin
};

// A link whose merge in this run ended in conflicts and gave their details. The detail is copied
// out of the merge outcome, which is gone by the time the conflicts are written to the working
// tree.
struct ConflictedLink {
  std::string path;
  SharedRepository linked;
  StateNode node;
  MergeOutcome::ConflictDetail detail;
};

// The one way pins are staged here, for a whole carry and for a single link. The context is a
// prefix that the path is appended to: "staging link pin for " and "libs/core" give "staging link
// pin for libs/core", so prefixes must end in a space.
std::expected<void, MergeError> stage_pin(const StateNode& node, const es::Hash& old_pin,
                                          const es::Hash& new_pin, const RepositoryId& branch,
                                          const std::string& path,
                                          const SharedRepository& repository,
                                          const SharedState& state, const SharedRepository& linked,
                                          std::string_view context) {
  auto staged = es::with_context<MergeError>(
      stage_link_pin_at(node, old_pin, new_pin, branch, path, repository, state, linked),
      fmt::format("{}{}", context, path));
  if (!staged) return std::unexpected(std::move(staged.error()));
  return {};
}

// The old pin is taken from the record saved before the merge, so that record must not be
// refreshed from a state where the pin has already moved.
std::expected<void, MergeError> stage_merged_pin(const MergedLink& link,
                                                 const SharedRepository& repository,
                                                 const SharedState& state,
                                                 std::string_view context) {
  return stage_pin(link.node, link.record.signature, link.merged_pin, link.record.branch, link.path,
                   repository, state, link.linked, context);
}

// The state written and its address stored as the staged anchor.
std::expected<es::Hash, MergeError> write_staged(const RevisionState& state,
                                                 const Repository& repository,
                                                 std::string_view write_context,
                                                 std::string_view anchor_context) {
  // The write comes first because it yields the address the anchor stores. If it fails, the anchor
  // is not touched.
  auto written =
      es::with_context<MergeError>(write_revision_state(state, repository), write_context);
  if (!written) return std::unexpected(std::move(written.error()));
  if (auto anchored =
          es::with_context<MergeError>(store_staged_anchor(repository, *written), anchor_context);
      !anchored)
    return std::unexpected(std::move(anchored.error()));
  return *written;
}

// A linked merge's conflicts written into the link's folder of the working tree. The paths of
// the linked merge are the linked repository's; they lie under the link's folder only when the
// link mounts the linked root, so a link mounting a sub-folder keeps them staged alone.
std::expected<void, MergeError> realize_link_conflicts(const ConflictedLink& link,
                                                       const SharedRepository& repository) {
  if (link.node.child != 0) {
    if (base::log_level_enabled(base::kLogWarn)) {
      base::vorn_log(base::kLogWarn, kTarget,
                     fmt::format("Conflicts of link {} stay staged: it mounts a sub-folder of "
                                 "its repository",
                                 link.path));
    }
    return {};
  }
  // Works on a copy of the repository object, since the worktree is changed below and
  // `link.linked` is a shared handle that others still use.
  auto on_disk = std::make_shared<Repository>(*link.linked);
  // With the link's folder as the worktree, a linked path such as src/a.c lands at
  // libs/core/src/a.c when the link is at libs/core.
  on_disk->worktree = repository->worktree / link.path;
  auto realized = es::with_context<MergeError>(
      realize_sync_changes(nullptr, on_disk, link.detail.base_state, link.detail.source_state,
                           link.detail.target_state, link.detail.conflicts,
                           std::make_shared<RealizeProgress>(), 1, false),
      "realizing link conflicts");
  if (!realized) return std::unexpected(std::move(realized.error()));
  return {};
}

}  // namespace

// The reason goes out as the enumerator's integer value, so reordering LinkSkipReason changes what
// receivers of the event read.
void emit_link_skipped(std::string_view path, const RepositoryId& repository,
                       LinkSkipReason reason) {
  emit_context_event("branchMergeLinkSkipped",
                     facilities::json::dump_lossy(json{{"linkPath", std::string(path)},
                                                       {"repository", hex_encode(repository)},
                                                       {"reason", static_cast<int>(reason)}}));
}

// Returns the address of the state it ends with: the merged but unwritten state in a dry run, the
// staged conflict state when a link conflicted, the result of the automatic commit after a clean
// merge, or the staged state otherwise. An error can come after some links are done; their
// checkpoints then remain stored for a later run.
std::expected<es::Hash, MergeError> carry_link_pins(LinkPinCarryArgs args) {
  const SharedRepository& repository = args.repository;
  const SharedState& current = args.current_state;
  const bool dry_run = call_flag(&VornCallGlobals::dry_run);

  // A. The links that take part.
  auto links = es::with_context<MergeError>(get_link_list(*current, *repository), "listing links");
  if (!links) return std::unexpected(std::move(links.error()));
  std::vector<EligibleLink> eligible;
  for (const LinkRecord& bytes : *links) {
    const LinkRecordFields record = LinkRecordFields::of(bytes);
    // Path and node are looked up before the eligibility check, because a skipped link is reported
    // by its path. A failed lookup therefore ends the carry even for a link that would have been
    // skipped.
    auto path = es::with_context<MergeError>(
        resolve_node_path(*current, *repository, record.local_node), "resolving link node path");
    if (!path) return std::unexpected(std::move(path.error()));
    auto node = es::with_context<MergeError>(
        load_state_node(*current, *repository, record.local_node), "loading link node");
    if (!node) return std::unexpected(std::move(node.error()));
    SharedRepository linked = linked_repository_handle(*repository, record.link_id);
    // Inside the switch, `continue` goes on to the next link, while `break` leaves only the switch
    // and reaches the push_back below.
    switch (link_eligibility(args.source_branch, *linked, record)) {
      case LinkEligibility::AutoFollowDisabled:
        debug([&] { return "Skipping DisableAutoFollow link at " + *path; });
        emit_link_skipped(*path, record.link_id, LinkSkipReason::AutoFollowDisabled);
        continue;
      case LinkEligibility::NotReachable:
        debug([&] { return "Skipping inaccessible link at " + *path; });
        emit_link_skipped(*path, record.link_id, LinkSkipReason::NotReachable);
        continue;
      case LinkEligibility::Eligible:
        break;
    }
    eligible.push_back(EligibleLink{std::move(*path), std::move(linked), *node,
                                    link_branch_of(record, args.default_link_branch), record});
  }

  // B. What an interrupted run already merged.
  std::vector<LinkMergeEntry> entries;
  std::vector<MergedLink> merged_links;
  if (args.resume_state) {
    const SharedState& resume = args.resume_state;
    auto read = es::with_context<MergeError>(read_link_merge_state(*resume, *repository),
                                             "deserializing link merge state");
    if (!read) return std::unexpected(std::move(read.error()));
    // The earlier entries seed the list that new checkpoints are written from. Starting empty
    // would make the next checkpoint forget the links already merged.
    entries = std::move(*read);
    if (!entries.empty()) {
      auto staged_links =
          es::with_context<MergeError>(get_link_list(*resume, *repository), "listing staged links");
      if (!staged_links) return std::unexpected(std::move(staged_links.error()));
      for (const LinkMergeEntry& entry : entries) {
        const std::uint32_t node_id = link_merge_entry_node(entry);
        auto it = std::find_if(staged_links->begin(), staged_links->end(), [&](const auto& r) {
          return LinkRecordFields::of(r).local_node == node_id;
        });
        // An entry whose link is no longer in the staged state gets no pin, but it stays in
        // `entries`: it is written again, and its node is still skipped in the merge loop.
        if (it == staged_links->end()) continue;
        const LinkRecordFields staged_record = LinkRecordFields::of(*it);
        auto path = es::with_context<MergeError>(resolve_node_path(*resume, *repository, node_id),
                                                 "resolving staged link node path");
        if (!path) return std::unexpected(std::move(path.error()));
        auto node = es::with_context<MergeError>(load_state_node(*resume, *repository, node_id),
                                                 "loading staged link node");
        if (!node) return std::unexpected(std::move(node.error()));
        SharedPath shared = SharedPath::from_str(*path);
        SharedRepository linked = linked_repository_handle(*repository, staged_record.link_id);
        const LinkRecordFields before = link_merge_entry_record(entry);
        // A checkpoint keeps the link at its old pin; the merge made inside the linked
        // repository is its staged state there. Taking the old pin would drop that merge.
        es::Hash merged_pin = staged_record.signature;
        // Equal pins mean the staged state has not taken over the merge yet. With old pin A,
        // staged pin A and the linked repository's anchor at M, the merged pin is M; with staged
        // pin B it stays B and the anchor is not read. A missing, zero or unreadable anchor leaves
        // A.
        if (merged_pin == before.signature) {
          if (auto at = load_staged_anchor(*linked); at && *at && !storage::is_zero_hash(**at))
            merged_pin = **at;
        }
        merged_links.push_back(MergedLink{std::move(*path), std::move(shared), std::move(linked),
                                          *node, merged_pin, before});
      }
    }
  }

  // C. Each linked repository merged inside itself, a checkpoint after each.
  bool links_conflicted = false;
  std::vector<ConflictedLink> conflicted;
  for (const EligibleLink& link : eligible) {
    const std::uint32_t node_id = link.record.local_node;
    // Matched by node id, the key the entries are stored under. Merging such a link again would
    // start from its old pin and list it twice.
    if (std::any_of(entries.begin(), entries.end(),
                    [&](const LinkMergeEntry& e) { return link_merge_entry_node(e) == node_id; })) {
      debug([&] { return "Resuming: skipping already-merged link at " + link.path; });
      continue;
    }
    const es::Hash pin = link.record.signature;
    const es::Hash source_head = linked_source_head(*link.linked, args.source_branch);
    // A zero head means the source branch's latest is unknown, which must not count as a match.
    // Such a link goes on to the divergence check.
    if (!storage::is_zero_hash(source_head) && source_head == pin) {
      debug([&] {
        return "Skipping link at " + link.path + " \u2014 pin already matches source branch";
      });
      emit_link_skipped(link.path, link.record.link_id, LinkSkipReason::PinMatchesSource);
      continue;
    }
    if (!link_has_content_divergence(link.linked, args.source_branch, source_head, link.link_branch,
                                     pin)) {
      debug([&] { return "Skipping link at " + link.path + " \u2014 no content divergence"; });
      emit_link_skipped(link.path, link.record.link_id, LinkSkipReason::NoContentDivergence);
      continue;
    }
    auto pinned = read_state(*link.linked, pin, "deserializing eligible link state");
    if (!pinned) return std::unexpected(std::move(pinned.error()));
    // The merge starts from the pinned revision, not from the head of the link's branch, so the
    // result builds on what this repository uses now.
    auto outcome = es::with_context<MergeError>(
        merge_with_remote_latest(pin, args.source_branch, link.link_branch, link.linked, *pinned),
        fmt::format("merging link {}", link.path));
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    // A conflict counts even when it comes without details: the repository's own merge still
    // waits, there is just nothing to write to the working tree for that link.
    if (outcome->has_conflicts) {
      links_conflicted = true;
      if (!dry_run && outcome->conflict_detail) {
        conflicted.push_back(
            ConflictedLink{link.path, link.linked, link.node, *outcome->conflict_detail});
      }
    }
    // A dry run has tried the merge and would have returned its error above. It records nothing,
    // so the pin staging further down has no newly merged links to handle.
    if (dry_run) continue;

    // The entry keeps the record with its old pin, which is what merge_abort later moves the link
    // back to.
    entries.push_back(link_merge_entry_of(link.record));
    merged_links.push_back(MergedLink{link.path, SharedPath::from_str(link.path), link.linked,
                                      link.node, outcome->staged_address, link.record});
    // The checkpoint: the current state as the staged one, listing every link merged so far,
    // so that an interrupted merge resumes after them.
    const es::Hash current_address = state_address(*current);
    auto copy = read_state(*repository, current_address, "deserializing checkpoint state");
    if (!copy) return std::unexpected(std::move(copy.error()));
    set_state_parent_signature(**copy, current_address);
    // The whole list is written, not just the new entry, and before the state is: after merging a
    // second link the checkpoint names both.
    if (auto written =
            es::with_context<MergeError>(write_link_merge_state(**copy, *repository, entries),
                                         "serializing checkpoint link merge state");
        !written)
      return std::unexpected(std::move(written.error()));
    // Set whether or not this link's merge had conflicts, since the overall merge is unfinished at
    // each checkpoint.
    mark_merge_conflicts(**copy);
    if (auto checkpoint = write_staged(**copy, *repository, "serializing checkpoint state",
                                       "storing checkpoint anchor");
        !checkpoint)
      return std::unexpected(std::move(checkpoint.error()));
    // On disk before the next link begins: a killed merge resumes after this link.
    if (auto flushed =
            es::with_context<MergeError>(flush_stores(*repository), "flushing checkpoint");
        !flushed)
      return std::unexpected(std::move(flushed.error()));
  }

  // D. Conflicts inside linked repositories: the repository itself waits for their resolution.
  if (links_conflicted && !dry_run) {
    // The parent is taken from the address `current` has before the pins below are staged into it.
    set_state_parent_signature(*current, state_address(*current));
    // Covers links that merged cleanly and those carried over from an interrupted run as well as
    // the conflicted ones, so the staged state holds each merged pin.
    for (const MergedLink& link : merged_links) {
      if (auto staged =
              stage_merged_pin(link, repository, current, "staging conflict link pin for ");
          !staged)
        return std::unexpected(std::move(staged.error()));
    }
    for (const ConflictedLink& link : conflicted) {
      if (auto realized = realize_link_conflicts(link, repository); !realized)
        return std::unexpected(std::move(realized.error()));
      // Reported after the link's realization succeeded, with the link's path in front: src/a.c in
      // the link libs/core is sent as libs/core/src/a.c. Conflicts that stay staged alone are
      // reported too.
      for (const ConflictEntry& pair : *link.detail.conflicts) {
        emit_context_event("branchMergeConflictFile",
                           facilities::json::dump_lossy(json{
                               {"path", link.path + "/" + std::string(pair.path().display())}}));
      }
    }
    if (!entries.empty()) {
      if (auto written =
              es::with_context<MergeError>(write_link_merge_state(*current, *repository, entries),
                                           "serializing link merge state");
          !written)
        return std::unexpected(std::move(written.error()));
    }
    mark_merge_conflicts(*current);
    return write_staged(*current, *repository, "serializing conflict state",
                        "storing conflict anchor");
  }

  // E. The repository itself, then its links follow the merged pins.
  auto merged = merge_with_remote_latest(state_address(*current), args.source_branch,
                                         args.default_link_branch, repository, current);
  if (!merged) return std::unexpected(std::move(merged.error()));
  // A reference into `merged`, which must stay alive and unmoved until the end. The pins go into
  // this state, not into `current`, because it is the one written below.
  const SharedState& state = merged->staged_state;
  if (!dry_run) {
    for (const MergedLink& link : merged_links) {
      if (auto staged = stage_merged_pin(link, repository, state, "staging merged link pin for ");
          !staged)
        return std::unexpected(std::move(staged.error()));
    }
  }
  // The nodes whose pins come from a link merge, resumed ones included. They are passed to the
  // comparison below, which looks at the merged state after those pins were staged.
  std::vector<std::uint32_t> owned;
  owned.reserve(merged_links.size());
  for (const MergedLink& link : merged_links) owned.push_back(link.record.local_node);
  auto base = read_state(*repository, merged->base_address, "deserializing diff base state");
  if (!base) return std::unexpected(std::move(base.error()));
  auto source = read_state(*repository, merged->source_address, "deserializing diff source state");
  if (!source) return std::unexpected(std::move(source.error()));
  // Also runs in a dry run, so a failure to compare pins shows up there; the changes it finds are
  // applied only in a real run.
  auto changes =
      es::with_context<MergeError>(compare_link_pins(repository, *state, **source, *base, owned),
                                   "comparing link pins with the merged branch");
  if (!changes) return std::unexpected(std::move(changes.error()));
  if (dry_run) return state_address(*state);
  if (auto carried =
          es::with_context<MergeError>(carry_merged_link_pins(*changes, repository, state, false),
                                       "carrying link pins from the merged branch");
      !carried)
    return std::unexpected(std::move(carried.error()));
  if (!entries.empty()) {
    if (auto written = es::with_context<MergeError>(
            write_link_merge_state(*state, *repository, entries), "serializing link merge state");
        !written)
      return std::unexpected(std::move(written.error()));
  }
  // Must follow the pins and the entries, as the anchor refers to the state exactly as it is
  // written here.
  auto written =
      write_staged(*state, *repository, "serializing staged state", "storing staged anchor");
  if (!written) return written;
  // The commit gets just the message and the repository, not the state, so the staged anchor has
  // to be stored before this call. With conflicts or `no_commit` the merge stays staged.
  if (!merged->has_conflicts && !args.no_commit)
    return auto_commit_merge(std::move(args.message), repository);
  return *written;
}

// Merges one link, chosen by path, without merging the repository itself. It works on the staged
// state when there is one, so staged changes are kept, and otherwise on the current state. When
// there is nothing to merge or in a dry run, it returns that state's address and writes nothing.
std::expected<es::Hash, MergeError> merge_single_link(
    std::string path, std::string message, bool no_commit, const SharedRepository& repository,
    const SharedState& current, const SharedState& staged, const RepositoryId& source_branch,
    const RepositoryId& current_branch) {
  const SharedState working = staged ? staged : current;
  if (auto free = ensure_no_merge_in_progress(*repository); !free)
    return std::unexpected(std::move(free.error()));
  // A state that is already staged keeps the parent it has; one begun from the current state gets
  // the current revision as its parent.
  if (!staged) set_state_parent_signature(*working, state_address(*current));
  auto found = es::with_context<MergeError>(find_link(repository, working, path),
                                            fmt::format("link not found: {}", path));
  if (!found) return std::unexpected(std::move(found.error()));
  const LinkRecordFields record = LinkRecordFields::of(found->record);
  // The handle comes from the repository the link was found in, which need not be the one passed
  // in when the path leads through another link.
  SharedRepository linked = linked_repository_handle(*found->target.repository, record.link_id);
  // Disabled auto-follow is an error here, where the carry merely skips the link: the caller asked
  // for this very link. An unreachable link is reported as skipped in both.
  switch (link_eligibility(source_branch, *linked, record)) {
    case LinkEligibility::AutoFollowDisabled:
      return std::unexpected(
          MergeError::from_message(fmt::format("Link {} has auto-follow disabled", path)));
    case LinkEligibility::NotReachable:
      emit_link_skipped(path, record.link_id, LinkSkipReason::NotReachable);
      return state_address(*working);
    case LinkEligibility::Eligible:
      break;
  }
  const RepositoryId link_branch = link_branch_of(record, current_branch);
  const es::Hash pin = record.signature;
  const es::Hash source_head = linked_source_head(*linked, source_branch);
  // Unlike in the carry, an unknown (zero) source head bypasses the divergence check and goes
  // straight on to the merge.
  if (!storage::is_zero_hash(source_head) &&
      !link_has_content_divergence(linked, source_branch, source_head, link_branch, pin)) {
    debug([&] {
      return "Skipping link merge at " + path +
             " \u2014 no content divergence between source and current";
    });
    emit_link_skipped(path, record.link_id, LinkSkipReason::NoContentDivergence);
    return state_address(*working);
  }
  auto pinned = read_state(*linked, pin, "deserializing link state");
  if (!pinned) return std::unexpected(std::move(pinned.error()));
  auto outcome = es::with_context<MergeError>(
      merge_with_remote_latest(pin, source_branch, link_branch, linked, *pinned),
      fmt::format("merging link {}", path));
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  // Comes after the merge, so a dry run still returns the merge's errors, and before the pin is
  // staged.
  if (call_flag(&VornCallGlobals::dry_run)) return state_address(*working);

  // Takes `record.branch`, not `link_branch`: the fallback chooses where to merge and is not
  // passed on to the staged pin.
  if (auto staged_pin = stage_pin(found->target.node, pin, outcome->staged_address, record.branch,
                                  path, repository, working, linked, "staging link pin for ");
      !staged_pin)
    return std::unexpected(std::move(staged_pin.error()));
  // A named local, because the span below points at it during the write. The list stored with the
  // state then holds this one link.
  const LinkMergeEntry entry = link_merge_entry_of(record);
  if (auto written = es::with_context<MergeError>(
          write_link_merge_state(*working, *repository, std::span(&entry, 1)),
          "serializing link merge state");
      !written)
    return std::unexpected(std::move(written.error()));
  // Marked only on a conflict, unlike the carry's checkpoints, because no further links are
  // waiting here.
  if (outcome->has_conflicts) mark_merge_conflicts(*working);
  auto written =
      write_staged(*working, *repository, "serializing staged state", "storing staged anchor");
  if (!written) return written;
  // As in the carry, the staged anchor is stored before the commit, and a conflicted merge is left
  // staged whatever `no_commit` says.
  if (!outcome->has_conflicts && !no_commit)
    return auto_commit_merge(std::move(message), repository);
  return *written;
}

}  // namespace vorn::revision
