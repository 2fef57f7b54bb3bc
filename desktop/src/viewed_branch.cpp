/*
 * Switches the branch a project shows and reloads what depends on it. A name is first resolved to
 * a revision, from the cached list, then the local branches, then the remote ones. The choice is
 * stored on the service before the tree, changes and history are loaded side by side, since those
 * loads are to see the new branch. Only when all three succeed are the page's sections told to
 * refresh.
 */
#include "desktop/viewed_branch.hpp"

#include <cstdio>

#include <facilities/json/lossy_dump.hpp>
#include <facilities/runtime/spawn.hpp>
#include <qm2-vcs/joined.hpp>
#include <nlohmann/json.hpp>
#include <qm2-vorn/backend/op_frame.hpp>

namespace desktop {

namespace {

namespace vs = qm2::vorn_service;
namespace vb = qm2::vorn_backend;
namespace rt = facilities::runtime;

// An id made only of zeros stands for no revision, as does an empty one: "0000" gives false,
// "00a0" gives true.
bool names_a_revision(const std::string& id) {
  return !id.empty() && id.find_first_not_of('0') != std::string::npos;
}

struct Resolved {
  std::string revision;
  bool server_only = false;
};

std::expected<Resolved, std::string> resolve_viewed(vs::VornProjectService& service,
                                                    const std::string& name) {
  if (auto cached = service.state()->branches.get())
    for (const auto& b : *cached)
      if (b.name == name) {
        // A cached entry is enough only when it is local and has a head. Otherwise the search
        // stops here and the provider is asked, because the cached entry cannot give a local
        // revision.
        if (!b.is_remote && b.head) return Resolved{*b.head, false};
        break;
      }
  const auto root = service.state()->root();
  auto local = service.provider().list_local_branches(root, vb::fresh_op_context());
  if (!local) return std::unexpected(qm2::vcs::display_vcs_error(local.error()));
  for (const auto& b : *local)
    if (b.name == name) {
      // A local branch without a revision does not end the search; the remote list below may still
      // know one for the same name.
      if (names_a_revision(b.latest)) return Resolved{b.latest, false};
      break;
    }
  const auto& seam = service.seams().remote_branches;
  // A remote listing set in the seams replaces the provider's own.
  auto remote = seam ? seam(root, vb::fresh_op_context())
                     : service.provider().list_remote_branches(root, vb::fresh_op_context());
  if (!remote) return std::unexpected(qm2::vcs::display_vcs_error(remote.error()));
  for (const auto& b : *remote)
    if (b.name == name) {
      if (names_a_revision(b.latest)) return Resolved{b.latest, true};
      // An id of zeros means the branch exists without a revision, while an empty id falls through
      // to the "not found" error.
      if (!b.latest.empty()) return std::unexpected("branch `" + name + "` has no revision");
      break;
    }
  return std::unexpected("branch `" + name + "` not found");
}

}  // namespace

// No branch clears the choice. A name that cannot be resolved returns before the service is
// touched, so the former choice stays.
std::expected<void, std::string> set_vorn_viewed_branch(vs::VornProjectService& service,
                                                        const std::optional<std::string>& branch,
                                                        qm2::operations::AppHandle& events,
                                                        const facilities::text::Uuid& project) {
  std::optional<vs::ViewedBranch> chosen;
  bool server_only = false;
  if (branch) {
    auto resolved = resolve_viewed(service, *branch);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    chosen = vs::ViewedBranch{*branch, resolved->revision};
    server_only = resolved->server_only;
  }
  service.set_viewed_branch(std::move(chosen));
  auto tree = rt::spawn_blocking([&] { return service.load_tree(); });
  auto changes = rt::spawn_blocking([&] { return service.load_changes(true); });
  auto history = rt::spawn_blocking([&] { return service.load_history(); });
  // All three are joined before any is looked at: they read `service` by reference.
  const vs::Result loads[] = {qm2::vcs::joined(tree.join()), qm2::vcs::joined(changes.join()),
                              qm2::vcs::joined(history.join())};
  // When several loads fail, the first in the order tree, changes, history is reported, and no
  // event goes out.
  for (const auto& loaded : loads)
    if (!loaded) return std::unexpected(qm2::vcs::display_vcs_error(loaded.error()));
  // A branch found only on the server may be new to the cached list, so that list is reloaded too.
  // A failure here is logged and does not undo the switch.
  if (server_only)
    if (auto listed = service.load_branches(); !listed)
      std::fprintf(stderr, "vorn: load_branches after resolving a server-only branch failed: %s\n",
                   qm2::vcs::display_vcs_error(listed.error()).c_str());
  // The payload is the project id as a JSON string, quotes included, and is the same for all five
  // sections.
  const std::string payload =
      facilities::json::dump_lossy(nlohmann::json(facilities::text::uuid_to_string(project)));
  for (const char* section : {"changes", "history", "tree", "pull_state", "branches"})
    (void)events.emit(std::string("vcs://state/") + section, payload);
  return {};
}

}  // namespace desktop
