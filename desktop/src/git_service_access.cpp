/*
 * Opens a Git project for the desktop shell and gives the rest of the program access to its
 * service. Opening seeds the state from a saved snapshot when one can be read, attaches the event
 * listener, starts the prompt bridge if a sink is given, then creates the service and starts its
 * refresh. Afterwards GitServiceAdapter answers folder and tree queries from that shared state,
 * holding the tree and change locks while it reads. Prompts travel the other way: the broker
 * queues them and a background task hands each to the window that asked or to all windows.
 */
#include "desktop/git_service_access.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>

#include <facilities/json/lossy_dump.hpp>
#include <facilities/runtime/spawn.hpp>
#include <facilities/webview/app.hpp>
#include <qm2-git-service/actions/working_copy.hpp>
#include <qm2-operations/state_events.hpp>
#include <qm2-vcs/snapshot_codec.hpp>
#include <qm2-vcs/vcs_error.hpp>

namespace desktop {

namespace gs = qm2::git_service;
namespace vcs = qm2::vcs;

GitServiceAdapter::GitServiceAdapter(std::shared_ptr<gs::GitService> service, bool from_snapshot)
    : service_(std::move(service)), from_snapshot_(from_snapshot) {}

std::optional<ChangesRecord> GitServiceAdapter::cached_changes() {
  return service_->state()->changes.get();
}

// Only the outcome is returned; the loaded record is read from the state afterwards through
// cached_changes.
std::expected<void, std::string> GitServiceAdapter::load_changes() {
  auto loaded = gs::ensure_changes(*service_);
  if (!loaded) return std::unexpected(vcs::display_vcs_error(loaded.error()));
  return {};
}

bool GitServiceAdapter::tree_loaded() { return service_->state()->tree.is_loaded(); }

std::expected<void, std::string> GitServiceAdapter::load_tree() {
  auto loaded = gs::load_tree(*service_, vcs::OperationContext{});
  if (!loaded) return std::unexpected(vcs::display_vcs_error(loaded.error()));
  return {};
}

namespace {
// The model first, then the changes; released in the reverse order. The changes are left out
// while another branch than the checked-out one is viewed.
template <class List>
std::optional<std::vector<TreeNode>> list_with_changes(const gs::GitServiceState& state,
                                                       bool without_changes, List list) {
  const bool other_branch = gs::viewing_other_branch(state);
  auto tree = state.tree.read();
  // No loaded tree gives nullopt, which callers can tell apart from a folder that is loaded but
  // has no children.
  if (!tree->has_value()) return std::nullopt;
  auto changes = state.changes.read();
  // A named local, because the view below points into whichever record is chosen and needs it
  // alive until the list is built.
  const ChangesRecord empty = vcs::empty_changes_record();
  const ChangesRecord& laid =
      (without_changes || other_branch || !changes->has_value()) ? empty : **changes;
  // Must run before the unlocks: the tree and the view both refer to data the two locks guard,
  // while the returned nodes are kept after them.
  auto listed = list(**tree, vcs::ChangesView{&laid.tree, &laid.changed_folders});
  changes.unlock();
  tree.unlock();
  return listed;
}
}  // namespace

std::optional<std::vector<TreeNode>> GitServiceAdapter::list_loaded_folder(std::string_view folder,
                                                                           bool without_changes) {
  return list_with_changes(*service_->state(), without_changes,
                           [&](const vcs::ArenaTree& tree, const vcs::ChangesView& view) {
                             return vcs::folder_children(tree, view, folder);
                           });
}

// Reuses the locking of list_with_changes for a visitor that returns nothing. The empty vector is
// just a marker: it makes the optional engaged, so the result is true when the visit ran and false
// when no tree is loaded. The visitor runs under both read locks and should not keep the
// references it is given.
bool GitServiceAdapter::visit_loaded_trees(bool without_changes, const TreeVisit& visit) {
  return list_with_changes(*service_->state(), without_changes,
                           [&](const vcs::ArenaTree& tree, const vcs::ChangesView& view) {
                             visit(tree, view);
                             return std::vector<TreeNode>();
                           })
      .has_value();
}
std::shared_ptr<const SnapshotItems> GitServiceAdapter::snapshot_items() {
  return std::make_shared<GitSnapshotItemsBox>(gs::copy_snapshot_items(*service_->state()));
}

// Three outcomes: an error text, an empty optional when there is no file yet, or the decoded
// items. Callers must therefore check both layers.
std::expected<std::optional<gs::GitSnapshotItems>, std::string> read_git_snapshot(
    const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    // exists() returns false both for a missing file and for a failed lookup; only the failed
    // lookup sets the error code.
    if (ec) return std::unexpected("IO error: " + ec.message());
    return std::optional<gs::GitSnapshotItems>();
  }
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that exists but could not be opened has its fail bit set and ends here, instead of
  // being decoded as zero bytes.
  if (!in.good() && !in.eof()) return std::unexpected(std::string("IO error: read failed"));
  vcs::SnapshotReader reader(bytes);
  auto version = reader.u32();
  // A failed version read is passed on as the error of this value, so the one check below covers
  // both header fields and makes reading *version valid. The time itself is not used further.
  auto saved_at =
      version
          ? reader.u64()
          : std::expected<std::uint64_t, vcs::RecordDecodeError>(std::unexpected(version.error()));
  if (!saved_at) return std::unexpected("serialization error: " + saved_at.error().message);
  // Compared before the items are decoded, since another version may lay them out differently.
  if (*version != GitStateSnapshot::kVersion)
    return std::unexpected("version mismatch: expected " +
                           std::to_string(GitStateSnapshot::kVersion) + ", found " +
                           std::to_string(*version));
  auto items = gs::read_git_snapshot_items(reader);
  if (!items) return std::unexpected("serialization error: " + items.error().message);
  // Leftover bytes mean the file does not match the expected layout, so the decoded items are
  // rejected too. Three spare bytes give "serialization error: 3 bytes after the last item".
  if (reader.remaining() != 0)
    return std::unexpected("serialization error: " + std::to_string(reader.remaining()) +
                           " bytes after the last item");
  return std::optional<gs::GitSnapshotItems>(std::move(*items));
}

gs::StateListener git_state_event_listener(std::shared_ptr<qm2::operations::AppHandle> app,
                                           const facilities::text::Uuid& project) {
  // The listener shares ownership of the handle, so the handle lives as long as the listener does.
  // One event goes out per changed section.
  return [app = std::move(app), project](const std::vector<gs::VcsStateSection>& sections) {
    for (auto s : sections) qm2::operations::emit_vcs_state_event(*app, s, project);
  };
}

PromptSink shell_prompt_sink(facilities::webview::App& app) {
  PromptSink sink;
  // Captures the app by reference, so the app must outlive the sink and the bridge task that holds
  // it. Returning false for a window that is gone lets the bridge fall back to all windows.
  sink.to_window = [&app](const std::string& label, const std::string& payload) {
    if (!app.get_window(label)) return false;
    app.emit_to(label, "vcs://prompt", nlohmann::json::parse(payload));
    return true;
  };
  sink.to_all = [&app](const std::string& payload) {
    app.emit("vcs://prompt", nlohmann::json::parse(payload));
  };
  return sink;
}

PromptSink handle_prompt_sink(std::shared_ptr<qm2::operations::AppHandle> app) {
  // to_window stays unset, so the bridge sends even a prompt with a scope through to_all.
  PromptSink sink;
  sink.to_all = [app = std::move(app)](const std::string& payload) {
    (void)app->emit("vcs://prompt", payload);
  };
  return sink;
}

void start_prompt_bridge(facilities::runtime::Receiver<vcs::PromptRequest> queue,
                         const facilities::text::Uuid& project, PromptSink sink) {
  // The detached task owns its queue, project id and sink, so it does not depend on the caller's
  // frame. It ends when recv returns nothing, which is once the queue is closed and drained.
  facilities::runtime::spawn_blocking([queue = std::move(queue),
                                       id = facilities::text::uuid_to_string(project),
                                       sink = std::move(sink)] {
    for (;;) {
      auto request = queue.recv();
      if (!request) return;  // closed and empty
      nlohmann::ordered_json payload;
      payload["projectId"] = id;
      payload["id"] = request->id;
      payload["prompt"] = vcs::prompt_json(request->prompt);
      // Serializes at each call rather than once, so the text for all windows no longer contains
      // an origin erased below.
      const auto text = [&] { return facilities::json::dump_lossy(payload); };
      if (request->scope) {
        // The origin is sent only to the window it names. If that window cannot be reached, the
        // field is removed and the prompt goes to every window, so it can still be answered.
        payload["origin"] = *request->scope;
        if (sink.to_window && sink.to_window(*request->scope, text())) continue;
        payload.erase("origin");
      }
      if (sink.to_all) sink.to_all(text());
    }
  }).detach();
}

std::shared_ptr<ProjectService> open_git_project(qm2::git::GitRepoHandles repo,
                                                 const facilities::text::Uuid& project,
                                                 const std::filesystem::path& snapshot_path,
                                                 std::shared_ptr<qm2::operations::AppHandle> app,
                                                 std::optional<PromptSink> prompt_sink) {
  auto p = std::make_shared<ProjectService>();
  // The root and context are copied here because repo is moved into the service further down.
  p->root = repo.repo_dir;
  p->git_context = repo.context;
  auto state = std::make_shared<gs::GitServiceState>(repo.repo_dir.string());
  bool seeded = false;
  // An unreadable snapshot does not stop the project from opening: the reason goes to stderr and
  // the state starts unseeded.
  if (auto saved = read_git_snapshot(snapshot_path); !saved) {
    std::fprintf(stderr, "snapshot of project %s not used: %s\n",
                 facilities::text::uuid_to_string(project).c_str(), saved.error().c_str());
  } else if (*saved) {
    gs::seed_from_snapshot(*state, std::move(**saved));
    seeded = true;
  }
  // Set after the seeding, so filling the state from the snapshot is not reported through this
  // listener.
  if (app) state->set_listener(git_state_event_listener(std::move(app), project));
  std::optional<vcs::PromptBroker> broker;
  if (prompt_sink) {
    auto [made, queue] = vcs::PromptBroker::create();
    start_prompt_bridge(std::move(queue), project, std::move(*prompt_sink));
    broker = std::move(made);
  }
  auto service = std::make_shared<gs::GitService>(
      std::move(repo), state, gs::provider_local_operations(), std::move(broker));
  // Runs while this function still holds the service pointer; the adapter takes it over two lines
  // below.
  gs::start_open_refresh(service);
  p->kind = ProjectKind::Git;
  p->git = std::make_shared<GitServiceAdapter>(std::move(service), seeded);
  p->project_text = facilities::text::uuid_to_string(project);
  return p;
}

}  // namespace desktop
