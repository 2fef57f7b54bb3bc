/*
 * Serves branch and revision queries from maps that the test fills, with one mutex over all of
 * them. A served call takes the lock, lets the script count it and possibly fail it, and only then
 * reads or changes the maps; the outcome is wrapped in a task that merely hands it over. State
 * therefore changes when the method is called, even if the task is never run. Calls the fake does
 * not serve are refused without being counted or scripted.
 */
#include "revision_fakes/fake_revision_service.hpp"

#include <algorithm>

#include "vorn-storage/remote_storage.hpp"

// make_transport_error lives in the storage layer.

namespace revision_fakes {

namespace vt = vorn::transport;

namespace {
template <class T>
CallTask<T> ready(std::expected<T, TransportError> value) {
  // The result sits behind a shared pointer so that the lambda, whose captures are const, can
  // still move it out. That makes the task good for one run: a second would return a moved-from
  // value.
  auto shared = std::make_shared<std::expected<T, TransportError>>(std::move(value));
  return CallTask<T>(
      [shared](const facilities::runtime::CancellationToken&) { return std::move(*shared); });
}
template <class T>
CallTask<T> refused() {
  return ready<T>(std::unexpected(TransportError::make(
      vorn::error_set::kinds::NotSupported{"not served by the fake revision service"})));
}
}  // namespace

void FakeRevisionService::add_revision(const RevisionSignature& signature, std::string record,
                                       const RevisionSignature& parent, std::uint64_t number,
                                       const vt::MetadataHash& metadata) {
  std::lock_guard lock(mu_);
  Entry e;
  e.revision.number = number;
  e.revision.signature = signature;
  e.revision.metadata = metadata;
  e.revision.state = std::move(record);
  e.parent = parent;
  // Adding a signature again replaces the earlier entry. The parent need not be present; the
  // history simply ends where a lookup misses.
  revisions_[signature.bytes] = std::move(e);
}

void FakeRevisionService::set_branch(const BranchKey& id, const RevisionSignature& latest,
                                     const vt::MetadataHash& metadata) {
  std::lock_guard lock(mu_);
  branches_[id] = latest;
  // Overwritten on every call, so moving a branch without passing `metadata` resets its address to
  // the default.
  branch_metadata_[id] = metadata;
}

void FakeRevisionService::set_branch_name(const BranchKey& id, std::string name) {
  std::lock_guard lock(mu_);
  // The map runs from name to id: one branch can have several names, and reusing a name points it
  // at the newer branch.
  branch_names_[std::move(name)] = id;
}

void FakeRevisionService::set_branch_deleted(const BranchKey& id, bool deleted) {
  std::lock_guard lock(mu_);
  branch_deleted_[id] = deleted;
}

void FakeRevisionService::set_branch_get_gate(std::function<void()> gate) {
  std::lock_guard lock(mu_);
  gate_ = std::move(gate);
}

void FakeRevisionService::set_page_size(std::size_t n) {
  std::lock_guard lock(mu_);
  page_size_ = n;
}

void FakeRevisionService::fail_next(Op op, vorn::error_set::Kind kind, std::uint64_t count) {
  // Must not lock here: the overload it calls takes `mu_`, which is not recursive.
  fail_next(op, kind, "scripted failure", count);
}

void FakeRevisionService::fail_next(Op op, vorn::error_set::Kind kind, std::string text,
                                    std::uint64_t count) {
  if (text.empty()) text = "scripted failure";
  std::lock_guard lock(mu_);
  // Failures are appended per operation and used up in order. Two of kind A followed by one of
  // kind B make the next three calls fail A, A, B, and the fourth is served. A count of 0 adds
  // nothing.
  for (std::uint64_t i = 0; i < count; ++i) script_[op].emplace_back(kind, text);
}

std::uint64_t FakeRevisionService::calls(Op op) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

std::vector<RevisionSignature> FakeRevisionService::list_starts() const {
  std::lock_guard lock(mu_);
  return starts_;
}

std::optional<TransportError> FakeRevisionService::scripted(Op op) {
  // The caller must already hold `mu_`. Counting comes first, so calls that fail by script are
  // included in `calls`.
  ++calls_[op];
  auto& queue = script_[op];
  if (queue.empty()) return std::nullopt;
  auto [kind, text] = std::move(queue.front());
  queue.erase(queue.begin());
  return vorn::storage::make_transport_error(kind, text);
}

CallTask<vt::RevisionListPage> FakeRevisionService::revision_list(
    const vt::RevisionListQuery& query) {
  std::lock_guard lock(mu_);
  // A scripted failure returns before the start is noted, so `list_starts` can be shorter than the
  // call count. The same holds for queries that are not by signature.
  if (auto e = scripted(Op::RevisionList))
    return ready<vt::RevisionListPage>(std::unexpected(std::move(*e)));
  vt::RevisionListPage page;
  const auto* by = std::get_if<vt::BySignature>(&query);
  if (by == nullptr) return refused<vt::RevisionListPage>();
  starts_.push_back(by->signature);
  RevisionSignature cursor = by->signature;
  // Follows parents until the page is full or a signature is unknown. With a page size of 2 and
  // history C, B, A, a start at C yields C and B and leaves the cursor at A, where the next page
  // begins. An unknown start gives an empty page whose cursor is that start.
  while (page.items.size() < page_size_) {
    auto it = revisions_.find(cursor.bytes);
    if (it == revisions_.end()) break;
    page.items.push_back(it->second.revision);
    cursor = it->second.parent;
  }
  page.signature_backward = cursor;
  return ready<vt::RevisionListPage>(std::move(page));
}

CallTask<vt::RemoteBranchInfo> FakeRevisionService::branch_get(
    std::optional<BranchKey> id, std::optional<std::string_view> name) {
  std::function<void()> gate;
  {
    // The gate is copied under the lock but run without it. A blocked gate then holds up no other
    // call, and it may itself use the setters; what it changes is seen by this query.
    std::lock_guard lock(mu_);
    gate = gate_;
  }
  if (gate) gate();
  std::lock_guard lock(mu_);
  if (auto e = scripted(Op::BranchGet))
    return ready<vt::RemoteBranchInfo>(std::unexpected(std::move(*e)));
  // An id takes precedence and the name is then ignored. An unknown name leaves `id` empty, which
  // ends as NotFound below.
  if (!id && name) {
    if (auto it = branch_names_.find(*name); it != branch_names_.end()) id = it->second;
  }
  if (!id || !branches_.count(*id)) {
    return ready<vt::RemoteBranchInfo>(
        std::unexpected(TransportError::make(vorn::error_set::kinds::NotFound{})));
  }
  vt::RemoteBranchInfo info;
  info.id = *id;
  info.latest = branches_[*id];
  info.metadata = branch_metadata_[*id];
  // A branch that was never flagged gets a false entry here, so it reads as not deleted.
  info.deleted = branch_deleted_[*id];
  return ready<vt::RemoteBranchInfo>(std::move(info));
}

CallTask<std::vector<vt::RemoteBranchListEntry>> FakeRevisionService::branch_list() {
  std::lock_guard lock(mu_);
  if (auto e = scripted(Op::BranchList)) {
    return ready<std::vector<vt::RemoteBranchListEntry>>(std::unexpected(std::move(*e)));
  }
  std::vector<vt::RemoteBranchListEntry> out;
  // Entries come in key order, whatever order the branches were added in. The deleted flag is not
  // consulted.
  for (const auto& [id, latest] : branches_) {
    vt::RemoteBranchListEntry e;
    e.id = id;
    e.latest = latest;
    out.push_back(std::move(e));
  }
  return ready<std::vector<vt::RemoteBranchListEntry>>(std::move(out));
}

// A create records the branch under its name with no revision yet; an id the server has
// already is refused as the real service refuses it (AlreadyExists).
CallTask<RevisionSignature> FakeRevisionService::branch_create(const vt::BranchCreateArgs& args) {
  std::lock_guard lock(mu_);
  if (auto e = scripted(Op::BranchCreate))
    return ready<RevisionSignature>(std::unexpected(std::move(*e)));
  // A branch marked deleted may be created again under its id.
  const auto deleted = branch_deleted_.find(args.id);
  // Refused only if the id is held and not flagged deleted. A held id with the flag set passes and
  // is overwritten below.
  if (branches_.count(args.id) && (deleted == branch_deleted_.end() || !deleted->second)) {
    return ready<RevisionSignature>(std::unexpected(vorn::storage::make_transport_error(
        vorn::error_set::Kind::BranchAlreadyExists, std::string(args.name))));
  }
  // Without this the recreated branch would still be reported as deleted by `branch_get`.
  if (deleted != branch_deleted_.end()) branch_deleted_.erase(deleted);
  // A new branch stands at its branch point.
  const RevisionSignature start =
      args.stack.empty() ? RevisionSignature{} : args.stack.front().revision;
  // Only the first stack entry matters; an empty stack starts the branch at a default signature.
  branches_[args.id] = start;
  branch_metadata_[args.id] = vt::MetadataHash{};
  branch_names_[std::string(args.name)] = args.id;
  return ready<RevisionSignature>(start);
}

CallTask<void> FakeRevisionService::branch_delete(const BranchKey& id) {
  std::lock_guard lock(mu_);
  if (auto e = scripted(Op::BranchDelete)) return ready<void>(std::unexpected(std::move(*e)));
  // The erase doubles as the existence check, so deleting the same branch twice answers NotFound
  // the second time and records it once.
  if (branches_.erase(id) == 0) {
    return ready<void>(std::unexpected(
        vorn::storage::make_transport_error(vorn::error_set::Kind::NotFound, "branch not found")));
  }
  branch_metadata_.erase(id);
  deleted_.push_back(id);
  return ready<void>({});
}

std::vector<BranchKey> FakeRevisionService::deleted_branches() const {
  std::lock_guard lock(mu_);
  return deleted_;
}
CallTask<vt::BranchPushResult> FakeRevisionService::branch_push(const BranchKey&,
                                                                const RevisionSignature&, bool,
                                                                bool) {
  return refused<vt::BranchPushResult>();
}
CallTask<vt::MetadataHash> FakeRevisionService::branch_metadata_get(const BranchKey&) {
  return refused<vt::MetadataHash>();
}
CallTask<vt::MetadataSwap> FakeRevisionService::branch_metadata_set(const BranchKey&,
                                                                    const vt::MetadataHash&,
                                                                    const vt::MetadataHash&) {
  return refused<vt::MetadataSwap>();
}

}  // namespace revision_fakes
