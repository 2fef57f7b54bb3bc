#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "facilities/runtime/clock.hpp"
#include "facilities/runtime/mutex.hpp"
#include "qm2-operations/sign_in_hooks.hpp"
#include "qm2-vcs/vcs_error.hpp"
#include "qm2-vorn-service/changes.hpp"
#include "qm2-vorn-service/resolve_conflict.hpp"
#include "qm2-vorn-service/state.hpp"
#include "qm2-vorn/ops/branch_list.hpp"
#include "qm2-vorn/provider/vorn_provider.hpp"

// The per-project Vorn service: the cached state, its loaders, the operation it runs and the
// sign-in hooks the application installs. Shared by reference count between commands, the
// refresh, the notification loop and the file watcher; safe for concurrent use. Every loader
// and action is blocking (it waits for its backend operations on the calling thread).
namespace qm2::vorn_service {

using Result = std::expected<void, vcs::VcsErrorKind>;
using vorn_backend::OpContext;
using vorn_backend::VornBranchEntry;

// Run before a server operation (force false) and after the server refused it (force true).
using AuthHook = operations::OpenHook;
// Offers an interactive login; true when one ran and succeeded.
using LoginHook = operations::LoginHook;
// Called with the new server connection state.
using ConnectionListener = std::function<void(std::uint8_t)>;

// A hook the application registers around the operations that write a revision (the
// thumbnail promotion). Each step answers success or a failure text; both succeed unless
// overridden. Called on the operation's thread.
class OperationHook {
 public:
  virtual ~OperationHook() = default;
  // Before the revision is written.
  virtual std::expected<void, std::string> before(const std::filesystem::path& /*root*/) {
    return {};
  }
  // After `revision` was written with the repository-relative `paths` that went into it.
  virtual std::expected<void, std::string> after(const std::filesystem::path& /*root*/,
                                                 const std::string& /*revision*/,
                                                 const std::vector<std::string>& /*paths*/) {
    return {};
  }
};

// The application's hold over the project while an operation changes working-copy files or
// writes a revision: the hold lasts until the returned value is released. Unset, nothing is
// held.
using OperationHoldSource = std::function<std::shared_ptr<void>()>;

// What the service runs that tests may replace. Unset members run the backend.
struct ServiceSeams {
  // Bounds the server's branch list and the branch metadata phase.
  facilities::runtime::SleepClock* clock = &facilities::runtime::system_clock();
  // The server's branch list ("branch-list-remote").
  std::function<std::expected<std::vector<VornBranchEntry>, vcs::VcsErrorKind>(
      const std::filesystem::path& root, const OpContext& ctx)>
      remote_branches;
  // "branch-switch" (unset: the backend's switch with its one retry) and "unstage" (unset: the
  // backend's unstage).
  std::function<Result(const std::filesystem::path& root, const std::string& branch,
                       const OpContext& ctx)>
      branch_switch;
  std::function<Result(const std::filesystem::path& root, const std::vector<std::string>& paths,
                       const OpContext& ctx)>
      unstage;
  // The switch back to the branch a create without checkout moved the copy off (unset: the
  // backend's branch_switch_local, which asks no server).
  std::function<Result(const std::filesystem::path& root, const std::string& branch,
                       const OpContext& ctx)>
      branch_switch_local;
  // The checkout's "branch-reset" of the current branch to `revision` (unset: the backend's).
  std::function<Result(const std::filesystem::path& root, const std::string& revision,
                       const OpContext& ctx)>
      branch_reset;
  // The history load's fetch of one branch's 50 newest revisions, the viewed one's and the
  // parent's (unset: the provider's history, its server query bounded on the system clock).
  std::function<std::expected<vorn_backend::HistoryAnswer, vcs::VcsErrorKind>(
      const std::filesystem::path& root, const std::map<std::string, std::string>& remote_heads,
      const std::optional<std::string>& branch)>
      history;
};

// Where a branch list's server side (remote-only branches, upstreams, out-of-sync flags) comes
// from.
enum class ServerBranches : std::uint8_t {
  // The server's list, bounded by kRemoteHeadsTimeout; when it does not come in time, the
  // remembered remote heads and no remote-only branch.
  asked,
  // As asked; a list that came in time also replaces the remembered remote heads (as
  // refresh_remote_heads does).
  asked_and_kept,
  // The server is not asked: the list as an asked one gives it with the server unchanged since
  // a process of the project last heard it. Its heads and its remote-only branches come from
  // that one answer (VornServiceState::last_server_answer), with the heads heard since (this
  // process's pushes among them) laid over them; with no answer, the remembered remote heads
  // and no remote-only branch. For a command that did not ask for the server, which must not
  // wait on one that does not answer.
  last_known,
};

// The active operation as one reading: `setting` numbers the set_active_op that made it (0
// before any), so an operation set again with the same texts is told apart from the one read.
struct ActiveOpReading {
  std::optional<ActiveOp> op;
  std::uint64_t setting = 0;
};

class VornProjectService final : public VornServicePort {
 public:
  VornProjectService(std::shared_ptr<vorn_backend::VornProvider> provider,
                     std::filesystem::path root, ServiceSeams seams = {});

  const std::shared_ptr<VornServiceState>& state() const { return state_; }
  const vorn_backend::VornProvider& provider() const { return *provider_; }
  const std::shared_ptr<vorn_backend::VornProvider>& shared_provider() const { return provider_; }
  const ServiceSeams& seams() const { return seams_; }
  // The identity's first text (branch status, unstage) and second text (everything else).
  std::string identity_email() const;
  std::string identity_name() const;
  // The identity every revision this project writes is committed under (a submit, a merge's
  // conclusion, a continue): the name the user works under, never empty, so that no commit
  // turns to a server for an author; a local project's placeholder address names none.
  std::string commit_identity() const { return identity_email(); }

  bool tree_loaded() const { return state_->tree.is_loaded(); }
  // Whether the last tree load that ended failed and none runs now: no tree is on its way
  // until the next load starts.
  bool tree_load_failed() const;
  // None while the lanes are not loaded or were loaded without lanes.
  std::optional<vcs::LaneSets> lane_sets() const;
  std::optional<std::string> viewed_branch_name() const;
  std::optional<ViewedBranch> viewed_branch() const;
  void set_viewed_branch(std::optional<ViewedBranch> branch);

  // The loaders. Each stores through the cells' setters; a failure leaves the cells it had not
  // yet written as they were and is returned as it came.
  Result load_tree();
  Result load_changes(bool scan);
  // `lane_hint`: the branch a branch action made current, paired with the parent instead of
  // the checked-out one when no branch is viewed. Of two loads at once the one that started
  // later is kept, except that a load without the server's answer (its query timed out,
  // failed, or was not started while another load's ran) leaves in place one with it that read
  // the same local heads, server heads, viewed branch and hint; a load that stores nothing
  // still succeeds.
  Result load_history(const std::optional<std::string>& lane_hint = std::nullopt);
  // The branch list, with its server side taken as `server` says.
  Result load_branches(ServerBranches server = ServerBranches::asked);
  // load_branches at most once per 750 ms: callers take the branch reload gate in arrival
  // order; one that finds the last reload ended less than 750 ms ago (on the seams' clock)
  // returns success without reloading. The stamp is taken when a reload ends, failed or not,
  // and the reload's result is returned unchanged.
  Result load_branches_throttled();
  // Another process may move a head (a commit, a merge's conclusion, a switch) under cells this
  // one loaded. Lists the local branches once; when their ids, names, heads or the checked-out
  // one are not what the branch list or the history was loaded from (or the cell holds a saved
  // snapshot), reloads that cell, the branch list with the server's side last known (a list
  // read asks no server). A cell never loaded stays so. Announces "branches" when it
  // reloaded them (the history load announces itself). The listing's or a reload's failure is
  // the result. Blocking.
  Result reload_moved_heads();
  // Lays the head that a push of `branch` (its id or its name; none: the checked-out one) left
  // on the server over the server's answer last heard: after a push the branch's local head is
  // the server's. A failed listing of the local branches lays nothing.
  void note_pushed(const std::optional<std::string>& branch);
  // The second half of load_changes: stores what one status gave unless its server revision
  // is older than the cached one (a warning then), and clears the snapshot flag. Whether it
  // stored.
  bool store_changes(BuiltChanges built);

  std::optional<ActiveOp> active_op() const;
  void set_active_op(ActiveOp op);
  void clear_active_op();
  ActiveOpReading read_active_op() const;
  // Clears the active operation unless one was set after `seen` was read: an operation started
  // meanwhile stays. Whether it cleared.
  bool clear_active_op_if(const ActiveOpReading& seen);

  void set_auth_hook(std::shared_ptr<const AuthHook> hook);
  std::shared_ptr<const AuthHook> auth_hook() const;
  void set_login_hook(std::shared_ptr<const LoginHook> hook);
  std::shared_ptr<const LoginHook> login_hook() const;

  void set_operation_hold(OperationHoldSource source);
  // A hold from the installed source; null without one.
  std::shared_ptr<void> take_operation_hold() const;

  // The project's commit turn: a commit makes the staged set its own selection and then
  // commits what is staged, so two at once would share one staged set. Turns go in arrival
  // order; Cancelled when `token` is cancelled while waiting.
  using CommitTurn = facilities::runtime::MutexGuard<std::monostate>;
  std::expected<CommitTurn, facilities::runtime::WaitError> take_commit_turn(
      const vcs::CancelToken& token) const {
    return commit_turn_.lock(token);
  }

  // Appends to the hooks, which run in registration order.
  void register_operation_hook(std::shared_ptr<OperationHook> hook);
  std::vector<std::shared_ptr<OperationHook>> operation_hooks() const;

  std::uint8_t server_connection_state() const;
  // Stores the state and calls the listener when it differs from the stored one.
  void set_server_connection_state(std::uint8_t state);
  void set_connection_listener(ConnectionListener listener);

  // VornServicePort.
  std::filesystem::path root() override { return state_->root(); }
  std::string identity() override { return identity_name(); }
  // Settles the conflicted paths with one side through the resolve operation of the
  // operation in progress (see actions/operations.hpp), then reloads the changes.
  std::expected<void, vcs::VcsErrorKind> resolve_with_side(const std::vector<std::string>& paths,
                                                           Side side) override;
  std::expected<RecordedMerge, vcs::VcsErrorKind> recorded_merge() override;
  std::optional<ActiveOp> current_active_op() override { return active_op(); }
  std::expected<void, vcs::VcsErrorKind> run_resolve(ResolveKind kind,
                                                     const std::filesystem::path& root,
                                                     std::string_view identity,
                                                     const std::vector<std::string>& paths,
                                                     const vcs::CancelToken& token) override;
  std::expected<void, vcs::VcsErrorKind> load_changes() override { return load_changes(true); }
  void notify_changes() override;
  std::shared_ptr<void> begin_operation() override { return take_operation_hold(); }

 private:
  std::shared_ptr<vorn_backend::VornProvider> provider_;
  std::shared_ptr<VornServiceState> state_;
  ServiceSeams seams_;
  mutable std::mutex active_mu_;
  std::optional<ActiveOp> active_op_;
  std::uint64_t active_settings_ = 0;
  mutable std::shared_mutex hooks_mu_;
  std::shared_ptr<const AuthHook> auth_hook_;
  std::shared_ptr<const LoginHook> login_hook_;
  mutable std::mutex hold_mu_;
  OperationHoldSource hold_source_;
  facilities::runtime::Mutex<std::monostate> commit_turn_;
  mutable std::mutex operation_hooks_mu_;
  std::vector<std::shared_ptr<OperationHook>> operation_hooks_;
  mutable std::mutex connection_mu_;
  std::uint8_t connection_state_ = 0;
  mutable std::shared_mutex listener_mu_;
  ConnectionListener connection_listener_;
  facilities::runtime::Mutex<std::optional<facilities::runtime::Clock::time_point>>
      branch_reload_gate_;
  // The address of the working state whose listing a working-copy load stored in the tree
  // cell, with the cell's generation right after that store: while the generation is the
  // same, the cell still holds that listing.
  struct TreeSource {
    std::string address;
    std::uint64_t generation = 0;
  };
  mutable std::mutex tree_source_mu_;
  std::optional<TreeSource> tree_source_;
  // Under tree_source_mu_: the tree loads running now, and whether the last one that ended
  // failed.
  int tree_loads_running_ = 0;
  bool last_tree_load_failed_ = false;
  Result list_tree();
  // The local heads (local_heads_text) the branch list and the history were loaded from, with
  // the cell's generation right after the store, as tree_source_ is kept.
  struct HeadsSource {
    std::string heads;
    std::uint64_t generation = 0;
  };
  mutable std::mutex heads_source_mu_;
  std::optional<HeadsSource> branches_source_;
  std::optional<HeadsSource> history_source_;
  // What a history load read before it fetched: the local heads (none when their listing
  // failed), the remembered server heads, the viewed branch and the lane hint.
  struct HistoryInputs {
    std::optional<std::string> local_heads;
    std::map<std::string, std::string> remote_heads;
    std::optional<std::string> viewed, hint;
    friend bool operator==(const HistoryInputs&, const HistoryInputs&) = default;
  };
  // The history load whose result the cells hold: its place in the order loads started in,
  // what it read, whether the server's answer is in it, and the history cell's generation
  // right after its store.
  struct HistoryStamp {
    std::uint64_t start = 0;
    HistoryInputs inputs;
    bool server_answered = false;
    std::uint64_t generation = 0;
  };
  std::atomic<std::uint64_t> history_starts_{0};
  // Held from a history load's decision to store until its cells are written.
  std::mutex history_store_mu_;
  std::optional<HistoryStamp> history_stamp_;
  // Under heads_source_mu_: stores `heads` (none: forgets what the cell came from), and whether
  // the cell still holds what `heads` gave.
  void remember_heads(std::optional<HeadsSource>& slot, std::optional<std::string> heads,
                      std::uint64_t generation);
  bool heads_current(const std::optional<HeadsSource>& slot, const std::string& heads,
                     std::uint64_t generation) const;
};

// What of the local branches a cached list or history depends on, as one text: each branch's
// id, name, head and whether it is checked out, in id order.
std::string local_heads_text(const std::vector<VornBranchEntry>& local);

// The project root's Vorn service with a new environment and provider.
std::shared_ptr<VornProjectService> open_vorn_service(
    const std::filesystem::path& root,
    std::shared_ptr<vorn_backend::VornEnvironment> environment = nullptr, ServiceSeams seams = {});

}  // namespace qm2::vorn_service
