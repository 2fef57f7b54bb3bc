/*
 * Fills the cached state of one project from the Vorn backend and guards the small pieces of
 * shared data around it. A load asks the backend for a listing or a status, builds the cached form
 * and puts it into a cell of the state object; if the backend fails, its error goes back to the
 * caller and the cell keeps what it had. Generations of the cells are remembered next to the
 * source they came from, so a load can be skipped when neither has moved. Hooks, listeners and the
 * active operation each sit behind a mutex of their own and are handed out as copies, so nothing
 * outside runs under these locks.
 */
#include "qm2-vorn-service/service.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "facilities/runtime/spawn.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "qm2-git/binary_detector.hpp"
#include "qm2-logging/event.hpp"
#include "qm2-vorn-service/changes.hpp"
#include "qm2-vorn/backend/call_globals.hpp"
#include "qm2-vorn/backend/event_fields.hpp"
#include "qm2-vorn/ops/file_content.hpp"
#include "qm2-vorn/ops/resolve.hpp"
#include "qm2-vorn/ops/state_dump.hpp"
#include "qm2-vorn/ops/store_flush.hpp"

namespace qm2::vorn_service {

namespace fs = std::filesystem;
namespace rt = facilities::runtime;
using vcs::TreeFileStatus;
using vcs::VcsErrorKind;

// Building the state also reads the remembered remote heads from disk, so the constructor does
// file work.
VornProjectService::VornProjectService(std::shared_ptr<vorn_backend::VornProvider> provider,
                                       fs::path root, ServiceSeams seams)
    : provider_(std::move(provider)),
      state_(std::make_shared<VornServiceState>(std::move(root))),
      seams_(std::move(seams)) {}

std::shared_ptr<VornProjectService> open_vorn_service(
    const fs::path& root, std::shared_ptr<vorn_backend::VornEnvironment> environment,
    ServiceSeams seams) {
  // A null environment is replaced here, because the identity readers below use the provider's
  // environment without a null check.
  if (!environment) environment = vorn_backend::new_vorn_environment();
  return std::make_shared<VornProjectService>(
      std::make_shared<vorn_backend::VornProvider>(std::move(environment)), root, std::move(seams));
}

std::string VornProjectService::identity_email() const {
  return provider_->environment()->read_identity_email();
}
std::string VornProjectService::identity_name() const {
  return provider_->environment()->read_identity_name();
}

// The cell holds an optional within an optional: the outer one is empty until lanes were loaded,
// the inner one when the load found none. Callers get nullopt for both.
std::optional<vcs::LaneSets> VornProjectService::lane_sets() const {
  auto guard = state_->lanes.read();
  if (!guard->has_value()) return std::nullopt;
  return **guard;
}

std::optional<std::string> VornProjectService::viewed_branch_name() const {
  auto guard = state_->viewed_branch.read();
  if (!guard->has_value()) return std::nullopt;
  return (*guard)->name;
}

std::optional<ViewedBranch> VornProjectService::viewed_branch() const {
  // The read guard is a temporary that lives to the end of the statement, so the copy is finished
  // before the lock is let go.
  return *state_->viewed_branch.read();
}

void VornProjectService::set_viewed_branch(std::optional<ViewedBranch> branch) {
  auto guard = state_->viewed_branch.write();
  *guard = std::move(branch);
}

// Boils the local branches down to one text, so that two listings can be compared with a plain
// string comparison. A current branch with id a1, latest ff and name main gives the line "a1 ff *
// 4:main".
std::string local_heads_text(const std::vector<VornBranchEntry>& local) {
  std::vector<const VornBranchEntry*> sorted;
  sorted.reserve(local.size());
  for (const auto& e : local) sorted.push_back(&e);
  // Sorted by id, so the same branches listed in another order give the same text and cause no
  // reload.
  std::sort(sorted.begin(), sorted.end(),
            [](const VornBranchEntry* a, const VornBranchEntry* b) { return a->id < b->id; });
  std::string out;
  for (const VornBranchEntry* e : sorted) {
    out += e->id;
    out += ' ';
    out += e->latest;
    // The current mark is part of the text: a switch to another branch counts as a change even
    // when no head moved.
    out += e->current ? " * " : " - ";
    // The name last, with its length: no text of it can run into the next entry.
    out += std::to_string(e->name.size());
    out += ':';
    out += e->name;
    out += '\n';
  }
  return out;
}

// Records which heads a cell was loaded from, and the generation the cell had then. Passing no
// heads empties the slot, which makes heads_current answer false and so forces the next reload.
void VornProjectService::remember_heads(std::optional<HeadsSource>& slot,
                                        std::optional<std::string> heads,
                                        std::uint64_t generation) {
  std::lock_guard lock(heads_source_mu_);
  if (heads)
    slot = HeadsSource{std::move(*heads), generation};
  else
    slot.reset();
}

bool VornProjectService::heads_current(const std::optional<HeadsSource>& slot,
                                       const std::string& heads, std::uint64_t generation) const {
  std::lock_guard lock(heads_source_mu_);
  // Both have to match. Equal heads alone are not enough, since the cell may have been filled
  // again from something else after the slot was written.
  return slot && slot->generation == generation && slot->heads == heads;
}

// Lists the local branches once and reloads only the loaded cells whose recorded heads differ from
// that listing. A cell that was never loaded is left alone. Branches come first, and an error
// there returns before history is looked at.
Result VornProjectService::reload_moved_heads() {
  auto listed = provider_->list_local_branches(state_->root(), vorn_backend::fresh_op_context());
  if (!listed) return std::unexpected(std::move(listed.error()));
  const std::string heads = local_heads_text(*listed);
  if (state_->branches.is_loaded() &&
      !heads_current(branches_source_, heads, state_->branches.generation())) {
    if (auto loaded = load_branches(ServerBranches::last_known); !loaded) return loaded;
    state_->notify_state_sections({VcsStateSection::branches});
  }
  if (state_->history.is_loaded() &&
      !heads_current(history_source_, heads, state_->history.generation()))
    return load_history();
  return {};
}

bool VornProjectService::tree_load_failed() const {
  std::lock_guard lock(tree_source_mu_);
  // A failure is reported only once no load is running, since a load still under way may replace
  // that result.
  return last_tree_load_failed_ && tree_loads_running_ == 0;
}

// Wraps list_tree with the bookkeeping that tree_load_failed reads. The mutex is not held during
// the listing, so loads may overlap: if one fails while a second still runs, no failure shows, and
// the second one's result then decides.
Result VornProjectService::load_tree() {
  {
    std::lock_guard lock(tree_source_mu_);
    ++tree_loads_running_;
  }
  Result listed = list_tree();
  std::lock_guard lock(tree_source_mu_);
  --tree_loads_running_;
  last_tree_load_failed_ = !listed;
  return listed;
}

// Fills the tree cell from one of two sources: the files of the viewed revision when one is set,
// otherwise the working state, which is fetched only if it moved.
Result VornProjectService::list_tree() {
  std::optional<std::string> revision;
  if (auto viewed = viewed_branch()) revision = viewed->revision;
  const fs::path& root = state_->root();
  // A viewed revision's files are not the working files: their names alone say binary.
  auto build = [&](std::vector<vorn_backend::StateDumpEntry> entries) {
    return vcs::from_entries(
        vorn_backend::tree_entries_from_dump(std::move(entries), root, !revision), root.string());
  };
  if (revision) {
    auto dump =
        provider_->fetch_tree_at_revision(*revision, root, vorn_backend::fresh_op_context());
    if (!dump) return std::unexpected(std::move(dump.error()));
    state_->tree.set(build(std::move(*dump)));
    state_->snapshot_loaded.store(false);
    return {};
  }
  // A state that has not moved since the cell got its listing (a branch made on the current
  // revision, a reload after an operation that changed no file) is not listed again.
  std::string known;
  {
    std::lock_guard lock(tree_source_mu_);
    // The address counts only while the cell still has the generation it was recorded with. If the
    // cell was filled in another way since, `known` stays empty and no earlier address is passed
    // on.
    if (tree_source_ && tree_source_->generation == state_->tree.generation())
      known = tree_source_->address;
  }
  auto dump = vorn_backend::dump_state_unless(root, identity_email(), known,
                                              vorn_backend::fresh_op_context());
  if (!dump) return std::unexpected(std::move(dump.error()));
  // No entries means the state is still at the known address: the cell and its recorded source
  // both stay valid.
  if (dump->entries) {
    // The generation comes from the set itself. Read afterwards, it could belong to another
    // thread's listing and would tie this address to the wrong content.
    const std::uint64_t generation = state_->tree.set_counted(build(std::move(*dump->entries)));
    std::lock_guard lock(tree_source_mu_);
    tree_source_ = TreeSource{std::move(dump->address), generation};
  }
  state_->snapshot_loaded.store(false);
  return {};
}

// Asks for the status, builds the changes from it and stores them. Success means that the status
// was read and built; store_changes may still have kept the cached values, and that is not passed
// on.
Result VornProjectService::load_changes(bool scan) {
  const fs::path& root = state_->root();
  auto status =
      vorn_backend::branch_info(root, identity_email(), vorn_backend::fresh_op_context(), scan);
  if (!status) return std::unexpected(std::move(status.error()));
  auto built = build_changes(*status, root);
  if (!built) return std::unexpected(std::move(built.error()));
  store_changes(std::move(*built));
  return {};
}

// Stores changes and summary together, or neither. Returns false when the status knows an older
// remote revision than the cached summary.
bool VornProjectService::store_changes(BuiltChanges built) {
  std::optional<std::uint64_t> cached_remote;
  {
    auto guard = state_->summary.read();
    if (guard->has_value()) cached_remote = (*guard)->remote_number;
  }
  const std::uint64_t incoming = built.summary.remote_number;
  // With 12 cached, an incoming 11 is turned away, while 12, 13 and 0 are stored; 0 is exempt from
  // the comparison. Without a cached summary anything is stored.
  const bool stored = !(cached_remote && incoming != 0 && incoming < *cached_remote);
  if (stored) {
    state_->changes.set(std::move(built.changes));
    state_->summary.set(built.summary);
    // Once history is loaded, the pull state already in the cell is left as it is.
    if (!state_->history.is_loaded()) state_->pull_state.set(built.pull_state);
  } else {
    logging::emit("app", logging::Level::Warn,
                  {{"message", "vorn: populate rejected, remote revision older than cached"},
                   {"incoming_remote", incoming},
                   {"cached_remote", *cached_remote}});
  }
  state_->snapshot_loaded.store(false);
  return stored;
}

std::optional<ActiveOp> VornProjectService::active_op() const {
  std::lock_guard lock(active_mu_);
  return active_op_;
}
void VornProjectService::set_active_op(ActiveOp op) {
  std::lock_guard lock(active_mu_);
  active_op_ = std::move(op);
  // Numbers each setting, so that a reading taken earlier can be told from a later operation even
  // if the two look alike.
  ++active_settings_;
}
void VornProjectService::clear_active_op() {
  std::lock_guard lock(active_mu_);
  active_op_.reset();
}
ActiveOpReading VornProjectService::read_active_op() const {
  std::lock_guard lock(active_mu_);
  return ActiveOpReading{active_op_, active_settings_};
}
// Clears the operation only if no other was set since `seen` was read. A reading with number 3 no
// longer clears anything once a new operation has made it 4, and false tells the caller so.
bool VornProjectService::clear_active_op_if(const ActiveOpReading& seen) {
  std::lock_guard lock(active_mu_);
  if (active_settings_ != seen.setting) return false;
  active_op_.reset();
  return true;
}

void VornProjectService::set_auth_hook(std::shared_ptr<const AuthHook> hook) {
  std::unique_lock lock(hooks_mu_);
  auth_hook_ = std::move(hook);
}
// The caller gets its own share of the hook, which stays alive for a call in progress even if
// set_auth_hook replaces it meanwhile.
std::shared_ptr<const AuthHook> VornProjectService::auth_hook() const {
  std::shared_lock lock(hooks_mu_);
  return auth_hook_;
}
void VornProjectService::set_login_hook(std::shared_ptr<const LoginHook> hook) {
  std::unique_lock lock(hooks_mu_);
  login_hook_ = std::move(hook);
}
std::shared_ptr<const LoginHook> VornProjectService::login_hook() const {
  std::shared_lock lock(hooks_mu_);
  return login_hook_;
}

void VornProjectService::register_operation_hook(std::shared_ptr<OperationHook> hook) {
  std::lock_guard lock(operation_hooks_mu_);
  operation_hooks_.push_back(std::move(hook));
}
std::vector<std::shared_ptr<OperationHook>> VornProjectService::operation_hooks() const {
  std::lock_guard lock(operation_hooks_mu_);
  // A copy of the list: callers can run the hooks without the mutex, and a hook registered
  // meanwhile does not disturb their loop.
  return operation_hooks_;
}

std::uint8_t VornProjectService::server_connection_state() const {
  std::lock_guard lock(connection_mu_);
  return connection_state_;
}

// Tells the listener about changes only; setting the same state again ends at the comparison. The
// listener is copied and then called with neither mutex held, so it may read the state or replace
// itself without a deadlock.
void VornProjectService::set_server_connection_state(std::uint8_t state) {
  {
    std::lock_guard lock(connection_mu_);
    if (connection_state_ == state) return;
    connection_state_ = state;
  }
  ConnectionListener listener;
  {
    std::shared_lock lock(listener_mu_);
    listener = connection_listener_;
  }
  if (listener) listener(state);
}

void VornProjectService::set_connection_listener(ConnectionListener listener) {
  std::unique_lock lock(listener_mu_);
  connection_listener_ = std::move(listener);
}

void VornProjectService::set_operation_hold(OperationHoldSource source) {
  std::lock_guard lock(hold_mu_);
  hold_source_ = std::move(source);
}

// Copies the source under the mutex and calls it outside, so a slow source does not block
// set_operation_hold. Returns null when no source is set.
std::shared_ptr<void> VornProjectService::take_operation_hold() const {
  OperationHoldSource source;
  {
    std::lock_guard lock(hold_mu_);
    source = hold_source_;
  }
  return source ? source() : nullptr;
}

std::expected<RecordedMerge, VcsErrorKind> VornProjectService::recorded_merge() {
  auto status = vorn_backend::branch_info(state_->root(), identity_email(),
                                          vorn_backend::fresh_op_context(), false);
  if (!status) return std::unexpected(std::move(status.error()));
  // An all-zero staged revision stands for none, so `staged` is true only for a real one.
  const bool staged = !vorn_backend::all_zero_hex(status->revision_staged);
  return RecordedMerge{staged, status->merge_staged};
}

std::expected<void, VcsErrorKind> VornProjectService::run_resolve(
    ResolveKind kind, const fs::path& root, std::string_view identity,
    const std::vector<std::string>& paths, const vcs::CancelToken& token) {
  using B = vorn_backend::ResolveKind;
  // The last arm takes whatever is neither Merge nor Revert, so a kind added to the service's enum
  // needs an arm of its own here.
  const B backend = kind == ResolveKind::Merge    ? B::Merge
                    : kind == ResolveKind::Revert ? B::Revert
                                                  : B::CherryPick;
  return vorn_backend::resolve_files(backend, root, identity, paths,
                                     OpContext{token, std::nullopt, nullptr});
}

void VornProjectService::notify_changes() {
  state_->notify_state_sections({VcsStateSection::changes});
}

}  // namespace qm2::vorn_service
