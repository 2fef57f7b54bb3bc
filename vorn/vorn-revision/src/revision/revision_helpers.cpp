/*
 * Reads and sets the markers a state keeps about a merge, cherry-pick or revert, trims, sorts and
 * re-roots lists of changes, conflicts and links, and fills the records that report them. The kind
 * of operation is not stored as such: instance_merge_kind derives it from the flags and the link
 * merge hash, so what the marking functions set decides what check_merge_kind later accepts. State
 * fields are reached through read and write guards on the state's data. The last part builds write
 * trackers that can report each stored fragment as an event.
 */
#include "vorn-revision/revision_helpers.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <nlohmann/json.hpp>

#include "facilities/json/lossy_dump.hpp"
#include "facilities/runtime/thread_pool.hpp"
#include "vorn-base/log.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-storage/fragment.hpp"

namespace vorn::revision {

namespace es = error_set;

namespace {
bool has_flag(const RevisionState& state, std::uint32_t flag) {
  return (state.data.read()->flags() & flag) != 0;
}
void add_flag(const RevisionState& state, std::uint32_t flag) {
  // One write guard spans reading the old flags and storing the new ones. With a guard for each
  // step, a flag set by another thread in between would be lost.
  auto d = state.data.write();
  d->set_flags(d->flags() | flag);
}
}  // namespace

bool instance_has_conflicts(const RevisionState& state) {
  return has_flag(state, StateData::kConflicts);
}
bool instance_has_merge(const RevisionState& state) {
  return has_flag(state, StateData::kOtherParentSet);
}
bool instance_has_cherry_pick(const RevisionState& state) {
  return has_flag(state, StateData::kCherryPick);
}
// One of the three bits is enough. The link merge hash is not consulted, so a state that has only
// that hash is not pending here, though instance_merge_kind answers Merge for it.
bool instance_has_pending_state(const RevisionState& state) {
  return has_flag(state, StateData::kOtherParentSet | StateData::kCherryPick | StateData::kRevert);
}
es::Hash instance_link_merge_address(const RevisionState& state) {
  return state.data.read()->link_merge_state();
}
void instance_mark_cherry_pick(const RevisionState& state) {
  add_flag(state, StateData::kCherryPick);
}
void instance_mark_revert(const RevisionState& state) { add_flag(state, StateData::kRevert); }
void set_instance_link_merge_address(const RevisionState& state, const es::Hash& address) {
  auto d = state.data.write();
  // The hash and the kModified bit change under the same guard, so no reader sees the new hash
  // without the bit.
  d->set_hash_at(StateData::kLinkMergeAt, address);
  d->set_flags(d->flags() | StateData::kModified);
}

// The order of the tests settles states that carry several markers: with kCherryPick and
// kOtherParentSet both set the answer is CherryPick, as the second parent is looked at only after
// cherry-pick and revert. A nonzero link merge hash counts as a merge even when none of the three
// flags is set.
MergeKind instance_merge_kind(const RevisionState& staged) {
  const StateData data = state_data_copy(staged);
  const std::uint32_t flags = data.flags();
  if (flags & StateData::kCherryPick) return MergeKind::CherryPick;
  if (flags & StateData::kRevert) return MergeKind::Revert;
  if (flags & StateData::kOtherParentSet) return MergeKind::Merge;
  if (!storage::is_zero_hash(data.link_merge_state())) return MergeKind::Merge;
  return MergeKind::None;
}

std::expected<void, es::MergeError> check_merge_kind(const RevisionState& staged,
                                                     MergeKind expected) {
  const MergeKind kind = instance_merge_kind(staged);
  // Equality is tested first, so expecting None succeeds when nothing is in progress. The two
  // messages below tell a missing operation from one of another kind.
  if (kind == expected) return {};
  if (kind == MergeKind::None)
    return std::unexpected(es::MergeError::from_message("No merge is in progress"));
  return std::unexpected(es::MergeError::from_message("Invalid merge type"));
}

void copy_merged_metadata(const RevisionState& source, const RevisionState& target) {
  // A zero address is copied as well and replaces what the target had; only the log line depends
  // on there being metadata.
  const es::Hash metadata = state_metadata_address(source);
  if (!storage::is_zero_hash(metadata) && base::log_level_enabled(base::kLogInfo))
    base::vorn_log(base::kLogInfo, "vorn_revision::branch::merge", "Merged revision metadata");
  {
    // The inner block ends the write guard before state_mark_modified works on the same state.
    auto d = target.data.write();
    d->set_hash_at(StateData::kMetadataAt, metadata);
  }
  state_mark_modified(target);
}

// Moves the grafts out of the list and returns them; both lists keep their relative order. From
// Add a, Graft b, Delete c, Graft d the caller keeps a and c and gets b and d.
std::vector<NodeChange> take_graft_changes(std::vector<NodeChange>& changes) {
  std::vector<NodeChange> grafts;
  auto keep = std::stable_partition(changes.begin(), changes.end(), [](const NodeChange& c) {
    return c.action != ChangeAction::Graft;
  });
  if (keep == changes.end()) return grafts;
  grafts.reserve(std::max<std::ptrdiff_t>(4, changes.end() - keep));
  std::move(keep, changes.end(), std::back_inserter(grafts));
  // The tail still holds moved-from elements at this point, so it has to be cut off before the
  // caller sees the list.
  changes.erase(keep, changes.end());
  return grafts;
}

// Sorts by the display path of our side alone, byte by byte, so upper-case ASCII letters come
// before lower-case ones. Conflicts with equal paths keep their order.
void sort_conflicts_by_path(std::vector<ConflictEntry>& conflicts) {
  std::stable_sort(conflicts.begin(), conflicts.end(),
                   [](const ConflictEntry& a, const ConflictEntry& b) {
                     return a.ours.path.display() < b.ours.path.display();
                   });
}

// Takes the repository of the target side, or of the source side when the target has no node. The
// pointer is borrowed from the change's shared handle and may be null, so callers must test it and
// not keep it past the change.
const Repository* change_repository(const NodeChange& change) {
  const NodeChangeState& side = change.to.node != kNoNode ? change.to : change.from;
  return side.repository.get();
}

namespace {
// Compares ids and not pointers, so separate handles to the same repository match. A change
// without a repository matches none.
bool of_repository(const NodeChange& change, const Repository& repository) {
  const Repository* r = change_repository(change);
  return r && r->repository_id == repository.repository_id;
}
}  // namespace

void retain_changes_of_repository(std::vector<NodeChange>& changes, const Repository& repository) {
  std::erase_if(changes, [&](const NodeChange& c) { return !of_repository(c, repository); });
}

// A conflict stays only if both of its sides belong to the repository; one foreign side removes
// it.
void retain_conflicts_of_repository(std::vector<ConflictEntry>& conflicts,
                                    const Repository& repository) {
  std::erase_if(conflicts, [&](const ConflictEntry& c) {
    return !of_repository(c.ours, repository) || !of_repository(c.theirs, repository);
  });
}

// Returns copies with each path, and the path a change came from, placed under the link's path;
// the given conflicts stay as they are.
std::vector<ConflictEntry> reroot_conflicts(const std::vector<ConflictEntry>& conflicts,
                                            const SharedPath& link_path) {
  auto under = [&](const SharedPath& p) {
    auto [display, lower] = link_path.join_strings(p.display());
    // When neither part is empty, the lower form is put together from the two stored lower forms
    // instead of the one the join returned.
    if (!p.empty() && !link_path.empty())
      lower = std::string(link_path.lower()) + "/" + std::string(p.lower());
    return SharedPath::make(std::move(display), std::move(lower));
  };
  auto move = [&](NodeChange c) {
    c.path = under(c.path);
    if (c.from_path) c.from_path = under(*c.from_path);
    return c;
  };
  std::vector<ConflictEntry> out;
  out.reserve(conflicts.size());
  for (const ConflictEntry& c : conflicts) out.push_back({move(c.ours), move(c.theirs)});
  return out;
}

// Puts links nearest the root first, so a holder comes before the links inside it. If the root
// holds A and A holds B, then A has depth 0, since its holder is the root, and B has depth 1,
// since one step up through A reaches the root. Links of equal depth keep their order.
void sort_links_by_depth(std::vector<LinkEntry>& links, const std::vector<LinkEntry>& all,
                         const Repository& root) {
  auto depth = [&](const LinkEntry& link) {
    std::size_t steps = 0;
    RepositoryId holder = link.holder;
    // The bound on steps ends the walk if the holders form a ring. A holder that is not in the
    // full list ends it too, with the steps counted so far.
    while (holder != root.repository_id && steps <= all.size()) {
      auto up = std::find_if(all.begin(), all.end(),
                             [&](const LinkEntry& e) { return e.repository == holder; });
      if (up == all.end()) break;
      ++steps;
      holder = up->holder;
    }
    return steps;
  };
  std::vector<std::pair<std::size_t, LinkEntry>> keyed;
  keyed.reserve(links.size());
  // The depth is read while the entry is still whole: std::move is only a cast, and the contents
  // move when emplace_back builds the pair, after both arguments are evaluated.
  for (auto& l : links) keyed.emplace_back(depth(l), std::move(l));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < links.size(); ++i) links[i] = std::move(keyed[i].second);
}

DiffFileRecord diff_file_record(const NodeChange& change, std::uint8_t first, std::uint8_t second) {
  DiffFileRecord r;
  std::tie(r.path, r.path_length) = change.path.to_c_string();
  // These four actions keep their own number; the others, Graft among them, are recorded as 0.
  switch (change.action) {
    case ChangeAction::Add:
    case ChangeAction::Delete:
    case ChangeAction::Move:
    case ChangeAction::Copy:
      r.action = static_cast<std::uint32_t>(change.action);
      break;
    default:
      r.action = 0;
  }
  r.flags = {first, second};
  r.from = change.from.address;
  r.to = change.to.address;
  if (change.from_path) std::tie(r.from_path, r.from_path_length) = change.from_path->to_c_string();
  return r;
}

es::BranchCreateError text_kind_from_error_branch(es::BranchCreateError&& error,
                                                  std::string branch) {
  return text_kind_from_error_main<es::BranchCreateError, es::kinds::BranchAlreadyExists>(
      std::move(error), std::move(branch), "failed to resolve branch for force-recreate");
}

RevisionInfoRecord revision_info_record(const RepositoryId& repository,
                                        const RevisionState& current) {
  RevisionInfoRecord r;
  r.repository = repository;
  r.state_address = state_address(current);
  r.revision_number = state_revision_number(current);
  r.revision_signature = current_revision_signature(current);
  r.staged_state = staged_state_address(current);
  return r;
}

namespace {

// Hands every stored fragment to the running call as an event.
class FragmentWriteReporter final : public storage::WriteObserver {
 public:
  // A fragment that was known before is reported too, with deduplicated set to 1, so the number of
  // events is not the number of new fragments.
  void fragment_stored(const storage::Fragment& header, bool known_before) override {
    nlohmann::json event = {{"fragment",
                             {{"flags", header.flags},
                              {"size_payload", header.size_payload},
                              {"size_content", header.size_content}}},
                            {"deduplicated", known_before ? 1 : 0}};
    emit_context_event("fragmentWrite", facilities::json::dump_lossy(event));
  }
};

}  // namespace

std::shared_ptr<storage::WriteTracker> write_tracker_new(bool report) {
  // The background stores get threads of their own: on the shared blocking pool, whose
  // threads a many-file stage has just multiplied, every store would wake another idle thread
  // and each thread's allocator cache would keep its share of the pieces' buffers. Elastic
  // as the blocking pool is, so stores waiting on a leader never starve it; the background
  // write window keeps the threads in use to a few per core. Never shut down: stores may
  // still run while the process ends.
  namespace rt = facilities::runtime;
  // Made on the first call, once even if several threads arrive together, and shared by all later
  // trackers. The raw pointer means no destructor runs at exit.
  static rt::ThreadPool* pool =
      new rt::ThreadPool(rt::ThreadPool::elastic("vorn-stores", 512, std::chrono::seconds(10)));
  return std::make_shared<storage::WriteTracker>(
      report ? std::make_shared<FragmentWriteReporter>() : nullptr, pool->handle());
}

}  // namespace vorn::revision
