/*
 * Changes which paths sparse-checkout keeps in the working tree: takes paths out, brings paths
 * back, or turns the feature off. Each action reads the current mode and patterns, then either
 * edits a pattern list (non-cone) or works with whole folders (cone). Actions that bring files
 * back download their LFS content first and treat a failed download as a warning. After git
 * succeeds, the sparse and changes sections are refreshed. The preflight changes nothing itself,
 * and make_sparse_action relies on its verdict.
 */
#include "qm2-git-service/actions/sparse.hpp"

#include "facilities/text/utf8_lossy.hpp"
#include "qm2-git-service/actions/operations.hpp"
#include "qm2-git/lfs.hpp"
#include "qm2-git/provider/sparse.hpp"
#include "qm2-logging/event.hpp"

namespace qm2::git_service {

namespace {

using vcs::VcsErrorKind;
constexpr std::string_view kLogTarget = "qm2_git_service::actions::sparse";

// Shared by the three actions, since each alters both the sparse patterns and the list of changes.
const std::vector<VcsStateSection> kSparseRefresh = {VcsStateSection::sparse,
                                                     VcsStateSection::changes};

std::expected<void, VcsErrorKind> refreshed(GitService& service,
                                            const vcs::OperationContext& control) {
  return service.refresh_git_state(kSparseRefresh, control);
}

// The LFS pre-fetch into 0-90 % of the operation's progress.
std::expected<bool, VcsErrorKind> prefetch(GitService& service,
                                           const std::vector<std::filesystem::path>& paths,
                                           bool exclude, const vcs::OperationContext& control,
                                           const PrefetchForwarding& forwarding) {
  // The last tenth is left for the sparse-checkout command that follows the download.
  auto sink = vcs::spawn_progress_forwarder(
      vcs::progress_scope_sub(vcs::progress_scope_full(control), 0.0f, 0.9f), control.token);
  const auto& repo = service.repo();
  // A caller may wrap the progress sink in its own; the cancel token is then passed along
  // separately.
  if (forwarding)
    return git::lfs_prefetch(forwarding(std::move(sink.progress)), control.token, repo.repo_dir,
                             paths, repo.context, exclude);
  return git::lfs_prefetch(std::move(sink), repo.repo_dir, paths, repo.context, exclude);
}

void warn(std::string message) {
  logging::emit(kLogTarget, logging::Level::Warn, {{"message", std::move(message)}});
}

}  // namespace

// Hands the file tree to the callback, loading it first if there is none. The tree is reached
// through a read handle that lives until the callback returns, so the callback should copy what it
// needs and keep no reference to the model.
std::expected<void, vcs::VcsErrorKind> full_tree_or_load(
    GitService& service, const vcs::OperationContext& control,
    const std::function<void(const ArenaTree&)>& use) {
  const auto visit = [&] {
    const auto tree = service.state()->tree.read();
    if (!tree->has_value()) return false;
    use(**tree);
    return true;
  };
  // The handle from this first look is gone once visit returns, so load_tree runs without it being
  // held. There is one load at most: a tree still absent afterwards is an Internal error, not a
  // loop.
  if (visit()) return {};
  if (auto loaded = load_tree(service, control); !loaded)
    return std::unexpected(std::move(loaded.error()));
  if (visit()) return {};
  return std::unexpected(VcsErrorKind{VcsErrorKind::Internal{"tree unavailable after load"}});
}

std::expected<SparsePreflight, vcs::VcsErrorKind> preflight_sparse_action(
    GitService& service, const SparseAction& action) {
  if (service.is_loading()) return std::unexpected(still_loading_error());
  const SparseState current = sparse_state(service);
  std::vector<bool> kinds;
  // DisableAll names no targets, so there is nothing to classify and the kinds stay empty.
  if (action.kind != SparseAction::Kind::DisableAll) {
    auto model = service.state()->tree.read();
    // With no tree loaded yet, classification gets a null model instead of forcing a load, which
    // keeps the preflight quick.
    kinds = classify_sparse_targets(model->has_value() ? &**model : nullptr, action.paths);
  }
  const auto changes = service.state()->changes.get();
  return assess_sparse_action(action, current.mode, kinds,
                              changes ? &changes->tree.nodes : nullptr);
}

std::expected<void, vcs::VcsErrorKind> make_sparse_action(
    GitService& service, const std::vector<std::filesystem::path>& targets, bool proceed_non_cone,
    const vcs::OperationContext& control) {
  const SparseAction action{SparseAction::Kind::MakeSparse, targets};
  auto preflight = preflight_sparse_action(service, action);
  if (!preflight) return std::unexpected(std::move(preflight.error()));
  // Leaving cone mode needs the caller's consent. With proceed_non_cone set, the same verdict
  // passes and the pattern branch below is taken.
  if (!proceed_non_cone && preflight->cone_safety == ConeSafety::would_violate)
    return std::unexpected(VcsErrorKind{VcsErrorKind::ConeViolationNotApproved{}});
  // The .qm folder must stay in the working tree. The slash in the prefix matters: ".qm/config" is
  // refused, while ".qmfiles" passes.
  for (const auto& t : slash_paths(targets))
    if (t == ".qm" || t.starts_with(".qm/"))
      return std::unexpected(VcsErrorKind{VcsErrorKind::ProtectedPath{t}});
  // Paths with pending changes are refused, and the error carries their number for the message.
  if (!preflight->pending_changes_in_target.empty())
    return std::unexpected(VcsErrorKind{
        VcsErrorKind::PendingChangesInSparseTarget{preflight->pending_changes_in_target.size()}});
  const SparseState current = sparse_state(service);
  const auto& repo = service.repo();
  // Non-cone patterns can name single files, so targets are excluded one by one. In cone mode the
  // kept folders are worked out from the full tree instead.
  if (proceed_non_cone || current.mode == git::SparseMode::noncone) {
    std::vector<bool> kinds;
    {
      // The inner block drops the read handle before git runs.
      auto model = service.state()->tree.read();
      kinds = classify_sparse_targets(model->has_value() ? &**model : nullptr, targets);
    }
    auto set = git::sparse_checkout_set(
        repo, exclude_sparse_paths(current.mode, current.patterns, targets, kinds), false);
    if (!set) return std::unexpected(std::move(set.error()));
  } else {
    std::vector<std::string> folders;
    if (auto read = full_tree_or_load(service, control,
                                      [&](const ArenaTree& model) {
                                        folders = plan_cone_directories(
                                            current.mode, current.patterns, targets, model);
                                      });
        !read)
      return std::unexpected(std::move(read.error()));
    // An entry made of slashes alone, such as "/", or an empty one names no folder. If there are
    // only such entries, sparse-checkout is disabled instead of being set to a list without real
    // folders.
    const bool any = std::any_of(folders.begin(), folders.end(), [](const std::string& f) {
      return f.find_first_not_of('/') != std::string::npos;
    });
    auto changed =
        any ? git::sparse_checkout_set(repo, folders, true) : git::sparse_checkout_disable(repo);
    if (!changed) return std::unexpected(std::move(changed.error()));
  }
  return refreshed(service, control);
}

std::expected<void, vcs::VcsErrorKind> download_sparse_action(
    GitService& service, const std::vector<std::filesystem::path>& targets, bool proceed_non_cone,
    const vcs::OperationContext& control, const PrefetchForwarding& forwarding) {
  if (service.is_loading()) return std::unexpected(still_loading_error());
  const SparseState current = sparse_state(service);
  std::vector<bool> kinds;
  {
    auto model = service.state()->tree.read();
    kinds = classify_sparse_targets(model->has_value() ? &**model : nullptr, targets);
  }
  // A true kind marks a file. Cone mode works by folder, so a single file among the targets needs
  // consent to go non-cone, while folders alone do not.
  const bool any_file = std::find(kinds.begin(), kinds.end(), true) != kinds.end();
  if (!proceed_non_cone && current.mode != git::SparseMode::noncone && any_file)
    return std::unexpected(VcsErrorKind{VcsErrorKind::ConeViolationNotApproved{}});
  // The download comes first so that the LFS content is at hand when git writes the files.
  if (auto fetched = prefetch(service, targets, false, control, forwarding); !fetched)
    warn("download: LFS pre-fetch failed for " + std::to_string(targets.size()) +
         " path(s): " + vcs::display_vcs_error(fetched.error()) +
         " (sparse-checkout will still apply; LFS blobs may need a manual retry)");
  // A cancelled download above has only produced a warning, so the token is checked here, before
  // the sparse patterns change.
  if (control.token.is_cancelled()) return std::unexpected(VcsErrorKind{VcsErrorKind::Cancelled{}});
  const auto& repo = service.repo();
  std::expected<void, VcsErrorKind> changed;
  // Non-cone rewrites the complete pattern list with the targets included; cone mode just adds the
  // folders to those already there.
  if (proceed_non_cone || current.mode == git::SparseMode::noncone)
    changed = git::sparse_checkout_set(
        repo, include_sparse_paths(current.mode, current.patterns, targets, kinds), false);
  else
    changed = git::sparse_checkout_add(repo, slash_paths(targets));
  if (!changed) return std::unexpected(std::move(changed.error()));
  return refreshed(service, control);
}

std::expected<void, vcs::VcsErrorKind> disable_sparse_action(GitService& service,
                                                             const vcs::OperationContext& control,
                                                             const PrefetchForwarding& forwarding) {
  if (service.is_loading()) return std::unexpected(still_loading_error());
  const SparseState current = sparse_state(service);
  std::vector<std::filesystem::path> list;
  bool exclude = false;
  // What to download is described in two ways. Non-cone lists the files marked sparse in the tree.
  // Cone mode passes the folders already present and sets exclude, so that everything outside them
  // is fetched.
  if (current.mode == git::SparseMode::noncone) {
    // Without a model there is nothing to name: the disable still runs.
    (void)full_tree_or_load(service, control, [&](const ArenaTree& model) {
      for (const auto& node : model.nodes)
        if (node.kind == git::GitEntryKind::File && node.is_sparse) list.emplace_back(node.path);
    });
  } else if (current.mode == git::SparseMode::cone) {
    exclude = true;
    // Slashes are stripped at both ends: "/assets/art/" has first 1 and last 10, so ten characters
    // remain, "assets/art". A pattern of slashes alone is skipped.
    for (const auto& p : current.patterns) {
      const auto first = p.find_first_not_of('/');
      if (first == std::string::npos) continue;
      const auto last = p.find_last_not_of('/');
      list.emplace_back(p.substr(first, last - first + 1));
    }
  }
  if (!list.empty()) {
    vcs::progress_relay_send(control.progress, vcs::ProgressUpdate::message(
                                                   "Downloading " + std::to_string(list.size()) +
                                                   " offloaded file(s)\u2026"));
    if (auto fetched = prefetch(service, list, exclude, control, forwarding); !fetched)
      warn("disable_sparse: LFS pre-fetch failed; disabling anyway: " +
           vcs::display_vcs_error(fetched.error()) +
           " (working tree may hold LFS pointers until `git lfs fetch` is rerun)");
  }
  // The last point at which a cancel is honoured here; the disable below is not given the token.
  if (control.token.is_cancelled()) return std::unexpected(VcsErrorKind{VcsErrorKind::Cancelled{}});
  vcs::progress_relay_send(control.progress,
                           vcs::ProgressUpdate::message("Restoring files to working tree\u2026"));
  if (auto disabled = git::sparse_checkout_disable(service.repo()); !disabled)
    return std::unexpected(std::move(disabled.error()));
  return refreshed(service, control);
}

}  // namespace qm2::git_service
