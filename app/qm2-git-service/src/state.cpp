/*
 * Keeps a cached picture of a git repository current and tells a listener which sections of it
 * changed. A refresh goes through load_snapshot, which spreads the asked sections over the
 * blocking pool; the loaders run git, build a record and put it into its slot in GitServiceState.
 * The boolean that set gives back travels up as the sign of a change, and refresh_git_state
 * gathers these signs, informs the listener and then stamps the time. Sparse settings must be
 * stored before the tree is listed, because the listing is marked from them.
 */
#include "qm2-git-service/state.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <facilities/runtime/spawn.hpp>
#include <facilities/text/utf8_lossy.hpp>
#include <facilities/text/white_space.hpp>
#include <qm2-vcs/joined.hpp>

#include "qm2-git-service/actions/tree_listing.hpp"
#include "qm2-git-service/lanes.hpp"
#include "qm2-git/binary_detector.hpp"
#include "qm2-git/command.hpp"
#include "qm2-git/git_error.hpp"
#include "qm2-git/provider/remote.hpp"
#include "qm2-git/runner.hpp"

namespace qm2::git_service {

namespace rt = facilities::runtime;
using facilities::text::utf8_lossy;
using Json = nlohmann::ordered_json;

namespace {

bool contains(const std::vector<VcsStateSection>& list, VcsStateSection s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// A read-only git query in the repository folder (no run lock: it changes nothing).
git::GitCommand query(const git::GitRepoHandles& repo,
                      std::initializer_list<std::string_view> args) {
  auto cmd = git::git_command_new(repo.context, repo.repo_dir, repo.run_lock);
  for (auto a : args) cmd = git::git_command_arg(std::move(cmd), a);
  cmd.lock_mode = git::GitLockMode::Unlocked;
  return cmd;
}

// A config flag: set and "true" (any ASCII case) once trimmed; any failure is false.
bool config_flag(const git::GitRepoHandles& repo, std::string_view key) {
  auto out = git::run_git_command(query(repo, {"config", "--get", key}), vcs::CancelToken());
  if (!out) return false;
  std::string v(facilities::text::trim_white_space(out->stdout_text));
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char holding a non-ASCII byte can have.
  std::transform(v.begin(), v.end(), v.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return v == "true";
}

// The two enums are matched by number, not by name, so their codes must keep the same numbering; a
// code added or moved in one of them alone would turn into a different status here.
vcs::TreeFileStatus tree_status(const git::GitFileStatus& s) {
  return static_cast<vcs::TreeFileStatus>(static_cast<std::uint8_t>(s.code));
}

// Returns the join handle. The lambdas passed in this file capture locals by reference, so the
// caller has to join before those locals go out of scope.
template <class F>
auto on_blocking_pool(F&& f) {
  return rt::spawn_blocking(std::forward<F>(f));
}

// Works from a status already taken and a remote address already looked up: load_snapshot asks for
// the address beside the status, refresh_repo_info on the spot. The result is that of set, which
// refresh_git_state reads as "this section changed".
bool store_repo_info(GitService& service, const git::GitStatus& status,
                     std::optional<std::string> remote_url) {
  using C = git::GitFileStatus::Code;
  RepoInfo info;
  info.branch = status.branch;
  info.remote_url = std::move(remote_url);
  // Read from the record, since the parameter has just been moved from.
  info.has_remote = info.remote_url.has_value();
  info.is_detached = status.is_detached;
  info.is_unborn = status.is_unborn;
  info.is_merging = status.is_merging;
  info.is_rebasing = status.is_rebasing;
  // A conflict code on either side of an entry is enough.
  info.has_conflicts = std::any_of(status.entries.begin(), status.entries.end(), [](const auto& e) {
    return e.index_status.code == C::Conflicted || e.worktree_status.code == C::Conflicted;
  });
  return service.state()->repo_info.set(std::move(info));
}

}  // namespace

// Missing lanes are written as null while empty lists stay empty arrays, so the five keys are
// present in any case, in the order they are added here.
nlohmann::ordered_json to_json(const TimelineSnapshot& s) {
  auto list = [](const std::vector<TimelineItem>& items) {
    Json a = Json::array();
    for (const auto& i : items) a.push_back(to_json(i));
    return a;
  };
  Json j = Json::object();
  j["local"] = list(s.local);
  j["remote"] = list(s.remote);
  j["lanes"] = s.lanes ? vcs::to_json(*s.lanes) : Json(nullptr);
  j["parent_lane"] = list(s.parent_lane);
  return j;
}

// The clock is kept as a pointer and not owned, so it has to outlive this state.
GitServiceState::GitServiceState(std::string repo_root, rt::SleepClock& clock)
    : repo_root_(std::move(repo_root)), clock_(&clock) {}

// Falls back to "HEAD" when no branch was picked for viewing. The name is copied out under the
// read lock, so callers can run git with it after the lock is gone.
std::string GitServiceState::viewed_ref() const {
  auto guard = viewed_branch.read();
  return guard->value_or("HEAD");
}

void GitServiceState::clear_parent_ref_cache() { *parent_ref_cache.write() = ParentRefCache{}; }

// False until a first refresh has been stamped. The cast drops fractions of a second: 14.9 s
// counts as 14 and is still recent, 15.0 s is not.
bool GitServiceState::refreshed_recently() const {
  std::lock_guard lock(refresh_mu_);
  if (!last_refresh_) return false;
  const auto elapsed = clock_->now() - *last_refresh_;
  return std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() < 15;
}

// refresh_git_state calls this as its last step, so the 15 seconds run from the end of a
// successful refresh, and a failed one does not hold off the next.
void GitServiceState::stamp_refresh() {
  std::lock_guard lock(refresh_mu_);
  last_refresh_ = clock_->now();
}

// The exclusive lock waits for notifications in progress, so the old listener is no longer running
// once this returns. A listener must not call it from inside its own callback: the notifying
// thread still holds the shared lock then.
void GitServiceState::set_listener(StateListener listener) {
  std::unique_lock lock(listener_mu_);
  listener_ = std::move(listener);
}

// The listener runs on the refreshing thread, under a shared lock. Two refreshes can therefore be
// inside it at the same time, and it must cope with that. An empty list is not reported.
void GitServiceState::notify_state_listener(const std::vector<VcsStateSection>& sections) const {
  if (sections.empty()) return;
  std::shared_lock lock(listener_mu_);
  if (listener_) listener_(sections);
}

GitService::GitService(git::GitRepoHandles repo, std::shared_ptr<GitServiceState> state,
                       std::shared_ptr<GitLocalOperations> local_ops,
                       std::optional<vcs::PromptBroker> prompts)
    : repo_(std::move(repo)),
      state_(std::move(state)),
      local_ops_(std::move(local_ops)),
      prompts_(std::move(prompts)) {}

void GitService::register_hook(std::shared_ptr<OperationHook> hook) {
  std::lock_guard lock(hooks_mu_);
  hooks_.push_back(std::move(hook));
}

// Hands out a copy, so that hooks can be run without holding the lock. A hook registered
// afterwards is not in it, and the shared pointers keep the listed ones alive meanwhile.
std::vector<std::shared_ptr<OperationHook>> GitService::hooks() {
  std::lock_guard lock(hooks_mu_);
  return hooks_;
}

// Counts the operation as running until the last copy of the returned pointer is gone. The pointer
// itself is null and tests as false, yet its deleter still runs, because shared_ptr calls a given
// deleter for a null pointer too. The deleter holds its own copy of busy_ and so does not need the
// service.
std::shared_ptr<void> GitService::operation_guard() {
  busy_->fetch_add(1);
  auto busy = busy_;
  return std::shared_ptr<void>(static_cast<void*>(nullptr), [busy](void*) { busy->fetch_sub(1); });
}

// Starts the lookup in the background and discards its result. Dropping the last copy of the
// returned handle waits for the task to end; since the task uses this service, the handle must be
// dropped before the service is destroyed.
std::shared_ptr<void> GitService::start_parent_ref_lookup() {
  auto lookup = std::make_shared<rt::JoinHandle<void>>(
      rt::spawn_blocking([this] { (void)resolve_parent_ref(*this, state_->viewed_ref()); }));
  return std::shared_ptr<void>(static_cast<void*>(nullptr),
                               [lookup](void*) { (void)lookup->join(); });
}

std::expected<void, vcs::VcsErrorKind> GitService::refresh_git_state(
    const std::vector<VcsStateSection>& sections, const vcs::OperationContext& control) {
  // The qualifier selects the free function; the bare name would find this member first, whose
  // parameters do not fit.
  return git_service::refresh_git_state(*this, sections, control);
}

// Answers from the stored record and runs no git: nullopt means that no record has been stored
// yet, not that the flags are clear.
std::optional<RepoInfoFlags> GitService::git_repo_info() {
  auto info = state_->repo_info.get();
  if (!info) return std::nullopt;
  return RepoInfoFlags{info->is_detached, info->has_conflicts, info->is_merging, info->is_rebasing};
}

std::optional<RepoSummary> GitService::cached_repo_summary() {
  auto info = state_->repo_info.get();
  if (!info) return std::nullopt;
  return RepoSummary{
      info->branch, info->remote_url, info->has_remote, info->is_unborn,
      RepoInfoFlags{info->is_detached, info->has_conflicts, info->is_merging, info->is_rebasing}};
}

std::expected<bool, vcs::VcsErrorKind> GitService::update_repo_summary(
    const git::GitStatus& status) {
  return refresh_repo_info(*this, status);
}

SparseState GitService::load_sparse_state() { return sparse_state(*this); }

bool GitService::sparse_path_outside(const SparseState& state, std::string_view path) {
  return vcs::SparseMatcher(state).is_sparse(path, false);
}

// Nullopt means the changes were not loaded; an empty list means they were, and no node with a
// path was found. The entries are copied under the read lock, which spares a copy of the whole
// record.
std::optional<std::vector<ChangeTreeEntry>> GitService::git_change_tree() {
  auto guard = state_->changes.read();
  if (!guard->has_value()) return std::nullopt;
  std::vector<ChangeTreeEntry> out;
  for (const auto& n : (*guard)->tree.nodes)
    if (!n.path.empty()) out.push_back({n.path, n.kind});
  return out;
}

// Without a broker there is nobody to ask, and the answer is nullopt. A type other than
// "pushRejected" becomes a confirm prompt, and the confirm label is used in that case alone.
std::optional<std::string> GitService::prompt_broker_request(const Prompt& prompt,
                                                             const vcs::CancelToken& token) {
  if (!prompts_) return std::nullopt;
  vcs::Prompt p;
  if (prompt.type == "pushRejected")
    p = vcs::PushRejectedPrompt{prompt.title, prompt.description};
  else
    p = vcs::ConfirmPrompt{prompt.title, prompt.description, prompt.confirm_label};
  vcs::OperationContext ctx;
  ctx.token = token;
  return std::string(vcs::prompt_response_text(prompts_->request(std::move(p), ctx)));
}

// Reloads the given sections and reports those that changed. If several parts fail, the error
// returned is the first in the order history, status, branches, tree. An error leaves before the
// listener is told, before loading_from_cache is lowered and before the time is stamped.
std::expected<void, vcs::VcsErrorKind> refresh_git_state(
    GitService& service, const std::vector<VcsStateSection>& sections,
    const vcs::OperationContext& control) {
  using S = VcsStateSection;
  GitServiceState& state = *service.state();
  // Remembered up front, because the flag is lowered further down, and the decision about
  // announcing the tree needs the value from the start.
  const bool was_loading = state.loading_from_cache.load();
  // What was worked out from the old branches is dropped before the load, so that a later lookup
  // starts from the repository again.
  if (contains(sections, S::branches) || contains(sections, S::repo_info)) {
    state.clear_parent_ref_cache();
    *state.default_branch_cache.write() = DefaultBranchCache{};
  }
  SnapshotLoadResult loaded = load_snapshot(service, sections, control);
  if (!loaded.history) return std::unexpected(loaded.history.error());
  if (!loaded.status) return std::unexpected(loaded.status.error());
  if (!loaded.branches) return std::unexpected(loaded.branches.error());
  if (!loaded.tree) return std::unexpected(loaded.tree.error());

  std::vector<S> changed;
  for (S s : sections) {
    bool flag = false;
    // The array positions are fixed by load_snapshot: status holds changes, repository record and
    // pull state in that order, tree holds the sparse settings and then the listing. A change
    // there has to be repeated here.
    switch (s) {
      case S::history:
        flag = *loaded.history;
        break;
      case S::changes:
        flag = (*loaded.status)[0];
        break;
      case S::repo_info:
        flag = (*loaded.status)[1];
        break;
      case S::pull_state:
        flag = (*loaded.status)[2];
        break;
      case S::branches:
        flag = *loaded.branches;
        break;
      case S::sparse:
        flag = (*loaded.tree)[0];
        break;
      case S::tree:
        flag = (*loaded.tree)[1];
        break;
    }
    if (flag) changed.push_back(s);
  }
  if (contains(sections, S::repo_info) && !contains(sections, S::branches)) {
    // The branch list follows a branch switched outside the program.
    auto info = state.repo_info.get();
    auto list = state.branches.get();
    if (info && info->branch && list) {
      // Example: the stored list marks "main" as current and the fresh record says "dev", so the
      // list is read again. With no branch in the record, or no list stored yet, nothing is
      // compared.
      auto current = std::find_if(list->begin(), list->end(),
                                  [](const vcs::BranchInfo& b) { return b.is_current; });
      if (current != list->end() && current->name != *info->branch) {
        // A failed reload does not fail the refresh: load_branches returns before it stores
        // anything, so the old list stays.
        if (auto reloaded = load_branches(service); reloaded && *reloaded)
          changed.push_back(S::branches);
      }
    }
  }
  // A change of the sparse settings re-marks the stored tree in place, so the tree is announced
  // too, even if its listing was not asked for or came out the same.
  if (contains(changed, S::sparse) && !contains(changed, S::tree)) changed.push_back(S::tree);
  // If loading_from_cache was set at the start, the listener hears of the requested tree even when
  // the new listing equals the stored one.
  if (was_loading && contains(sections, S::tree) && !contains(changed, S::tree))
    changed.push_back(S::tree);
  // Lowered before the listener runs, so that a listener looking at the flag finds it down.
  state.loading_from_cache.exchange(false);
  state.notify_state_listener(changed);
  state.stamp_refresh();
  return {};
}

// Branches and sparse settings are left out. A switch of the current branch is still noticed
// through repo_info in refresh_git_state, and the tree is marked with the sparse settings already
// stored.
const std::vector<VcsStateSection>& open_refresh_sections() {
  static const std::vector<VcsStateSection> sections = {
      VcsStateSection::history, VcsStateSection::changes, VcsStateSection::tree,
      VcsStateSection::repo_info, VcsStateSection::pull_state};
  return sections;
}

// True means that a refresh was started, not that it has finished or will succeed; its result is
// dropped. The task holds the shared pointer, so the service lives until the detached work ends.
bool start_open_refresh(const std::shared_ptr<GitService>& service) {
  if (service->state()->refreshed_recently()) return false;
  rt::spawn_blocking([service] {
    (void)refresh_git_state(*service, open_refresh_sections(), vcs::OperationContext{});
  }).detach();
  return true;
}

// Runs four independent parts side by side and returns their results separately, leaving the
// choice of error to the caller. A part whose sections were not asked for reports false without
// running git. The tasks refer to this call's arguments, so the four joins at the end have to
// happen whatever the results are.
SnapshotLoadResult load_snapshot(GitService& service, const std::vector<VcsStateSection>& sections,
                                 const vcs::OperationContext& control) {
  using S = VcsStateSection;
  GitServiceState& state = *service.state();
  auto history_part = on_blocking_pool([&]() -> std::expected<bool, vcs::VcsErrorKind> {
    if (!contains(sections, S::history)) return false;
    state.history.replace(std::nullopt);
    return load_timeline(service, control, 50);
  });
  auto status_part =
      on_blocking_pool([&]() -> std::expected<std::array<bool, 3>, vcs::VcsErrorKind> {
        const bool want_changes = contains(sections, S::changes);
        const bool want_info = contains(sections, S::repo_info);
        const bool want_pull = contains(sections, S::pull_state);
        if (!want_changes && !want_info && !want_pull) return std::array<bool, 3>{};
        // The "origin" address and the upstream comparison need no status: they are asked
        // beside it; only the pull state's check of local changes waits for it.
        auto remote = on_blocking_pool(
            [&] { return want_info ? git::remote_url(service.repo(), "origin") : std::nullopt; });
        auto upstream = on_blocking_pool([&] {
          return want_pull ? std::optional(git::compute_pull_state(service.repo(), nullptr))
                           : std::nullopt;
        });
        // The repository record alone reads nothing from untracked files, and the pull
        // preview needs them only when something comes in (an untracked file may stand where
        // an incoming one lands). Without the changes the preview is awaited first, so that
        // the status after a push, with nothing to pull, skips the untracked scan of the
        // whole working tree.
        std::expected<std::optional<vcs::PullStateInfo>, vcs::VcsErrorKind> preview = std::nullopt;
        bool untracked = want_changes;
        // With changes and pull state both asked for, untracked files are needed anyway, so status
        // and preview run at the same time and the preview is joined later. With repo_info alone
        // there is no preview and no untracked scan.
        const bool preview_first = want_pull && !want_changes;
        if (preview_first) {
          preview = vcs::joined(upstream.join());
          // A failed preview gives false here and does not stop the status; its error is returned
          // after the joins below.
          untracked = preview && *preview && !(*preview)->files_to_pull.empty();
        }
        auto status = git::git_status(service.repo(), control.token, untracked);
        // Both joined before either is looked at: they read the service by reference.
        auto remote_joined = vcs::joined(remote.join());
        if (!preview_first) preview = vcs::joined(upstream.join());
        if (!remote_joined) return std::unexpected(std::move(remote_joined.error()));
        if (!preview) return std::unexpected(std::move(preview.error()));
        auto remote_url = std::move(*remote_joined);
        std::optional<vcs::PullStateInfo> pull_state = std::move(*preview);
        if (!status) return std::unexpected(std::move(status.error()));
        // From here three tasks read the same status at once and none changes it. For a section
        // not asked for, the && ends the task with false before anything is stored.
        auto changes =
            on_blocking_pool([&] { return want_changes && update_changes(service, *status); });
        auto info = on_blocking_pool(
            [&] { return want_info && store_repo_info(service, *status, std::move(remote_url)); });
        auto pull = on_blocking_pool([&] {
          if (!pull_state) return false;
          // Marked before the record is stored, so that readers do not meet a pull state whose
          // conflicts are still to be filled in.
          git::mark_pending_pull_conflicts(*pull_state, status->entries);
          return state.pull_state.set(std::move(*pull_state));
        });
        // The three are joined before an error is looked at: an early return would destroy the
        // status and the address while a task may still use them.
        auto changed = vcs::joined(changes.join());
        auto stored = vcs::joined(info.join());
        auto pulled = vcs::joined(pull.join());
        for (const auto* part : {&changed, &stored, &pulled})
          if (!*part) return std::unexpected(part->error());
        return std::array<bool, 3>{*changed, *stored, *pulled};
      });
  auto branch_part = on_blocking_pool([&]() -> std::expected<bool, vcs::VcsErrorKind> {
    if (!contains(sections, S::branches)) return false;
    return load_branches(service);
  });
  auto tree_part = on_blocking_pool([&]() -> std::expected<std::array<bool, 2>, vcs::VcsErrorKind> {
    std::array<bool, 2> flags{};
    // The sparse settings first: the listing marks what lies outside them.
    if (contains(sections, S::sparse)) flags[0] = refresh_sparse_state(service);
    if (contains(sections, S::tree)) {
      auto tree = load_tree(service, control);
      if (!tree) return std::unexpected(std::move(tree.error()));
      flags[1] = *tree;
    }
    return flags;
  });
  SnapshotLoadResult r;
  r.history = vcs::joined(history_part.join());
  r.status = vcs::joined(status_part.join());
  r.branches = vcs::joined(branch_part.join());
  r.tree = vcs::joined(tree_part.join());
  return r;
}

std::expected<bool, vcs::VcsErrorKind> load_branches(GitService& service) {
  auto list = git::list_git_branches(service.repo());
  if (!list) return std::unexpected(std::move(list.error()));
  return service.state()->branches.set(std::move(*list));
}

// Does not wait for a writer: if the lock cannot be had at once, the answer is false, the same as
// when no other branch is viewed.
bool viewing_other_branch(const GitServiceState& state) {
  auto guard = state.viewed_branch.try_read();
  return guard && (*guard)->has_value();
}

// The git listing has no modification time, display name or object class, so these are taken over
// from the stored tree by path. A node that is new in the listing stays as it is.
void carry_over_metadata(std::vector<vcs::TreeNode>& nodes, const ArenaTree& stored) {
  // A stored tree often holds none of these: then no node is looked up.
  if (std::none_of(stored.nodes.begin(), stored.nodes.end(), [](const vcs::TreeNode& old) {
        return old.mtime || old.display_name || old.object_class;
      }))
    return;
  for (auto& n : nodes) {
    const vcs::TreeNode* old = vcs::node_at(stored, n.path);
    if (old == nullptr) continue;
    // Size and time are taken as a pair: with a listed size of 120 and a stored node of 150 with a
    // time, the node becomes 150. Without a stored time the listed size stays.
    if (old->mtime) {
      n.size = old->size;
      n.mtime = old->mtime;
    }
    if (old->display_name) n.display_name = old->display_name;
    if (old->object_class) n.object_class = old->object_class;
  }
}

// Undoes the quoting git puts around paths with unusual bytes. Text without a quote at both ends
// comes back unchanged. Example: "\303\251.txt" gives the bytes 195 and 169 followed by .txt,
// which is é.txt in UTF-8.
std::string unquote_c_path(std::string_view t) {
  if (t.size() < 2 || t.front() != '"' || t.back() != '"') return std::string(t);
  std::string out;
  for (std::size_t i = 1; i + 1 < t.size(); ++i) {
    const char c = t[i];
    // A backslash directly before the closing quote has nothing to escape and is kept as it is.
    if (c != '\\' || i + 1 >= t.size() - 1) {
      out += c;
      continue;
    }
    const char e = t[++i];
    switch (e) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'v':
        out += '\v';
        break;
      case 'f':
        out += '\f';
        break;
      case 'r':
        out += '\r';
        break;
      default:
        if (e >= '0' && e <= '7') {
          int v = e - '0';
          // Takes at most two more octal digits, three in all, and stops before the closing quote.
          // Example: \1019 reads 1, 8, 65, which is "A", and leaves the 9 as an ordinary
          // character.
          for (int k = 0; k < 2 && i + 1 < t.size() - 1 && t[i + 1] >= '0' && t[i + 1] <= '7'; ++k)
            v = v * 8 + (t[++i] - '0');
          out += static_cast<char>(v);
        } else {
          out += e;  // '"', '\\' and anything else stand for themselves
        }
    }
  }
  return out;
}

// Text with a leading dash would be taken by git as an option instead of a revision, so load_tree
// refuses it before building the command.
bool is_unsafe_ref_text(std::string_view text) { return text.empty() || text.starts_with('-'); }

std::expected<bool, vcs::VcsErrorKind> load_tree(GitService& service,
                                                 const vcs::OperationContext& control) {
  GitServiceState& state = *service.state();
  const std::string ref = state.viewed_ref();
  if (is_unsafe_ref_text(ref)) return std::unexpected(git::option_like_revision_error(ref));
  // Without -t the recursive listing would leave out the folders themselves; -l adds the file
  // sizes.
  auto out = git::run_git_command(
      query(service.repo(), {"ls-tree", "-r", "-t", "-l", "--full-tree", ref}), control.token);
  std::vector<git::TreeEntry> records;
  if (out) {
    // In a repository without a first commit the listing fails as there is nothing to list. That
    // case goes on with no records and stores an empty tree; other failures are returned.
    records = git::parse_tree_listing(out->stdout_text);
  } else if (!git::head_is_unborn(service.repo())) {
    return std::unexpected(git::check_git_output(std::move(out.error())));
  }
  for (auto& r : records) {
    // A leading quote marks a quoted path without doubt, since git also quotes a path that itself
    // contains one. The name is cut anew from the decoded path: "src/\303\251.c" in quotes becomes
    // src/é.c with the name é.c.
    if (!r.path.starts_with('"')) continue;
    r.path = unquote_c_path(r.path);
    const auto cut = r.path.rfind('/');
    r.name = cut == std::string::npos ? r.path : r.path.substr(cut + 1);
  }
  const bool other = viewing_other_branch(state);
  ArenaTree tree = vcs::from_entries(
      ls_tree_to_tree_entries(std::move(records), state.repo_root(), other), state.repo_root());
  // Metadata is kept only while no other branch is viewed. The read guard ends with this block,
  // before set below writes to the same slot.
  if (!other) {
    auto stored = state.tree.read();
    if (stored->has_value()) carry_over_metadata(tree.nodes, **stored);
  }
  vcs::mark_sparse(tree.nodes, state.sparse.get().value_or(SparseState{}));
  return state.tree.set(std::move(tree));
}

// Collects the paths that are staged in full. A file staged and then edited again has a working
// tree status as well and is left out, as are untracked and conflicted files.
vcs::PathSet collect_staged_paths(const std::vector<git::StatusEntry>& entries) {
  using C = git::GitFileStatus::Code;
  vcs::PathSet out;
  for (const auto& e : entries)
    if (e.worktree_status.code == C::Unchanged && e.index_status.code != C::Unchanged &&
        e.index_status.code != C::Ignored)
      out.insert(e.path);
  return out;
}

// The working tree status wins over the index: a file added to the index and modified since is
// shown as modified. The index counts when the working tree side is unchanged. Ignored entries and
// entries without a change give nullopt.
std::optional<vcs::TreeEntry> status_entry_to_tree_entry(const git::StatusEntry& entry,
                                                         const std::string& folder) {
  using C = git::GitFileStatus::Code;
  const C y = entry.worktree_status.code;
  const C x = entry.index_status.code;
  vcs::TreeEntry e;
  if (y == C::Ignored) return std::nullopt;
  if (y != C::Unchanged) {
    e.status = tree_status(entry.worktree_status);
  } else {
    if (x == C::Unchanged || x == C::Ignored) return std::nullopt;
    e.status = tree_status(entry.index_status);
  }
  const auto parts = vcs::path_parts(entry.path);
  // The name is made valid UTF-8 for display, while the path keeps its raw bytes, because the file
  // could not be found under a repaired name.
  e.name = parts.empty() ? std::string() : utf8_lossy(parts.back());
  e.path = entry.path;
  const std::string abs = folder.empty() ? entry.path : folder + "/" + entry.path;
  e.absolute_path = abs;
  const std::string path_text = utf8_lossy(entry.path);
  bool regular = false;
  // A deleted file has nothing left on disk to measure, so its thumbnail key comes from the blob
  // in HEAD, if there is one, and size and time stay unset.
  if (e.status == vcs::TreeFileStatus::deleted) {
    if (entry.head_oid)
      if (auto key = vcs::blob_thumbnail_key(*entry.head_oid, path_text))
        e.thumbnail_key = vcs::format_thumbnail_key(*key);
  } else {
    struct stat st {};
    // stat follows links, so a link is judged by its target. If it fails, as for a dangling link,
    // size, time and thumbnail key stay unset.
    if (::stat(abs.c_str(), &st) == 0) {
      regular = S_ISREG(st.st_mode);
      e.size = static_cast<std::uint64_t>(st.st_size);
      if (st.st_mtim.tv_sec >= 0) {
        // Example: 12 s and 345678901 ns give 12345, and a file of 2048 bytes gets "2048_12345" in
        // its key, so an edit that alters size or time leads to a new key. A time before 1970
        // gives neither time nor key.
        const std::int64_t ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 +
                                static_cast<std::int64_t>(st.st_mtim.tv_nsec) / 1000000;
        e.mtime = ms;
        // No thumbnail of a FIFO, socket or device in a committed file's place: making one
        // would open it.
        if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))
          e.thumbnail_key = vcs::format_thumbnail_key(
              {vcs::ThumbnailKey::Form::WorkingCopy,
               std::to_string(*e.size) + "_" + std::to_string(ms), path_text});
      }
    }
  }
  e.kind = entry.submodule_state ? vcs::GitEntryKind::Submodule : vcs::GitEntryKind::File;
  // The path is handed over for a regular file only; otherwise the name decides, because a deleted
  // file cannot be opened and opening a FIFO could block. A submodule is not called binary.
  e.is_binary = e.kind == vcs::GitEntryKind::File &&
                (regular ? git::is_binary_at(abs, e.name) : git::is_binary_name(e.name));
  return e;
}

std::vector<vcs::TreeEntry> status_to_tree_entries(const std::vector<git::StatusEntry>& entries,
                                                   const std::string& folder) {
  std::vector<vcs::TreeEntry> out;
  for (const auto& e : entries)
    if (auto t = status_entry_to_tree_entry(e, folder)) out.push_back(std::move(*t));
  return out;
}

// Builds the record from a single status and stores it with one set, so that files, branch and
// merge flags in it belong together. Building it looks up the changed files on disk, which is why
// load_snapshot runs it on the pool.
bool update_changes(GitService& service, const git::GitStatus& status) {
  GitServiceState& state = *service.state();
  ChangesRecord r;
  r.staged_paths = collect_staged_paths(status.entries);
  r.tree = vcs::from_entries(status_to_tree_entries(status.entries, state.repo_root()),
                             state.repo_root());
  vcs::aggregate_folders(r.tree.nodes);
  r.changed_folders = vcs::folders_with_files(r.tree.nodes);
  r.branch = status.branch;
  r.is_detached = status.is_detached;
  r.is_merging = status.is_merging;
  r.is_rebasing = status.is_rebasing;
  r.in_progress = status.in_progress;
  return state.changes.set(std::move(r));
}

// Settings that are switched off, a failed listing and a listing without patterns end the same
// way, with a default SparseState.
bool refresh_sparse_state(GitService& service) {
  const git::GitRepoHandles& repo = service.repo();
  GitServiceState& state = *service.state();
  SparseState s;
  if (config_flag(repo, "core.sparseCheckout")) {
    const bool cone = config_flag(repo, "core.sparseCheckoutCone");
    auto out = git::run_git_command(query(repo, {"sparse-checkout", "list"}), vcs::CancelToken());
    std::vector<std::string> patterns;
    if (out) {
      std::string_view text = out->stdout_text;
      while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.empty()) patterns.emplace_back(line);
        // The last line may lack a newline. Leaving here is needed: npos + 1 wraps to 0, so
        // nothing would be removed and the loop would not end.
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
      }
    }
    if (!patterns.empty()) {
      s.mode = cone ? vcs::SparseMode::cone : vcs::SparseMode::noncone;
      s.patterns = std::move(patterns);
    }
  }
  if (!state.sparse.set(s)) return false;
  // Re-marks the stored tree in place, so that new settings take effect without listing the
  // repository again.
  state.tree.modify([&](ArenaTree& tree) {
    vcs::mark_sparse(tree.nodes, s);
    return true;
  });
  return true;
}

bool refresh_repo_info(GitService& service, const git::GitStatus& status) {
  return store_repo_info(service, status, git::remote_url(service.repo(), "origin"));
}

// Runs git only while nothing is stored; afterwards the stored settings are returned, until
// refresh_sparse_state replaces them.
SparseState sparse_state(GitService& service) {
  if (!service.state()->sparse.is_loaded()) refresh_sparse_state(service);
  return service.state()->sparse.get().value_or(SparseState{});
}

// Takes a status only if no record is stored. A failed status stores nothing, so the next call
// tries again. The record is read back from the slot after the update, and an empty one is
// returned should the slot be empty even then.
std::expected<ChangesRecord, vcs::VcsErrorKind> ensure_changes(GitService& service) {
  if (auto cached = service.state()->changes.get()) return std::move(*cached);
  auto status = git::git_status(service.repo(), vcs::CancelToken());
  if (!status) return std::unexpected(std::move(status.error()));
  update_changes(service, *status);
  if (auto cached = service.state()->changes.get()) return std::move(*cached);
  return vcs::empty_changes_record();
}

}  // namespace qm2::git_service
