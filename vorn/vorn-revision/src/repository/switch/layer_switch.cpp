/*
 * Brings the layers of a working tree along when the main repository changes branch. switch_layers
 * checks the paths of all layers first, then takes the layers one by one: it makes sure of the
 * branch through create_layer_branch, picks a revision, and syncs the files. Successful syncs are
 * collected and go into the layer config in a single write at the end. Some failures end the whole
 * switch, while others are logged and leave just that layer at its old revision.
 */
#include <chrono>
#include <cstring>

#include "../access_steps.hpp"
#include "facilities/text/hex.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/config_file.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/layer/layer_match.hpp"
#include "vorn-revision/layer/layer_states.hpp"
#include "vorn-revision/layer/layer_sync.hpp"
#include "vorn-revision/metadata/metadata_blob.hpp"
#include "vorn-revision/repository/access_services.hpp"
#include "vorn-revision/repository/branch_switch.hpp"
#include "vorn-revision/repository/repository_status.hpp"
#include "vorn-revision/state/revision_metadata_read.hpp"
#include "vorn-revision/state/revision_state.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;
namespace base = vorn::base;

using namespace access_steps;

namespace {

constexpr std::string_view kRepo = "vorn_revision::repository";
constexpr const char* kLayerStep = "Failed to switch branch in layer";

void log(std::uint32_t level, std::string_view target, const std::string& m) {
  if (base::log_level_enabled(level)) base::vorn_log(level, target, m);
}

// The default argument is evaluated where the function is called, so the error carries the
// caller's position and not this one.
es::RepositoryError layer_failure(std::source_location site = std::source_location::current()) {
  return es::traced_error_from_message<es::RepositoryError>(kLayerStep, site);
}

// The layer config keeps revisions as raw bytes, while the state functions take a Hash.
es::Hash as_hash(const std::array<std::uint8_t, 32>& bytes) {
  es::Hash h;
  h.bytes = bytes;
  return h;
}

std::string id_text(const RepositoryId& id) { return facilities::text::hex_encode(id); }

std::uint64_t now_unix_millis() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// A layer path must stay a repository path: relative, and no empty, ".", ".." or NUL part.
bool safe_layer_path(std::string_view p) {
  if (p.empty()) return true;  // the whole repository
  // The backslash is refused because Windows reads it as a separator, which the split on '/' below
  // would not see.
  if (p.front() == '/' || p.find('\\') != std::string_view::npos ||
      p.find('\0') != std::string_view::npos) {
    return false;
  }
  // Refuses drive forms such as "C:dir", which have no leading slash; a plain name like "a:b" is
  // refused along with them.
  if (p.size() >= 2 && p[1] == ':') return false;
  std::size_t at = 0;
  // The bound includes the end, so that a trailing slash is caught: for "a/" the second round
  // starts at 2, the size, finds an empty part and refuses it.
  while (at <= p.size()) {
    const std::size_t slash = p.find('/', at);
    const std::string_view part =
        p.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return true;
}

// Makes the branch in a layer repository. Nothing when it is there (or was made); an error
// ends the switch; a failure that only skips this layer is logged and reported as false.
RepositoryResult<bool> create_layer_branch(const SharedRepository& layer_repo, const Layer& layer,
                                           const RepositoryId& branch, const std::string& name,
                                           const RepositoryId& on) {
  const BranchServices services = branch_services();
  if (!services.update_branch || !services.load_branch_metadata) {
    return std::unexpected(layer_failure());
  }
  auto metadata =
      wrap(services.load_branch_metadata(*layer_repo, on), "Failed to load branch metadata");
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  // The new branch takes over the parents of `on`, the branch of the layer's current revision, and
  // gains an entry for `on` itself with that revision as its point.
  auto parents = read_branch_parent(*metadata);
  BranchParent from;
  from.branch = on;
  from.point = as_hash(layer.current);
  parents.push_back(from);
  auto ctx = current_execution_context();
  BranchUpdate update;
  update.id = branch;
  update.name = name;
  update.creator = ctx ? ctx->read_identity_setting() : std::string();
  update.created_ms = now_unix_millis();
  update.parents = std::move(parents);
  update.dry_run = ctx && ctx->globals.dry_run;
  auto first = services.update_branch(*layer_repo, update);
  if (first) {
    log(base::kLogInfo, kRepo, "Created branch " + name + " in layer " + id_text(layer.repository));
    return true;
  }
  // A failure other than a taken name costs only this layer: false makes switch_layers go on to
  // the next one.
  if (first.error().kind() != es::Kind::BranchAlreadyExists) {
    log(base::kLogError, kRepo,
        "Failed to create branch in layer " + id_text(layer.repository) + ": " +
            first.error().to_string());
    return false;
  }
  std::optional<RepositoryId> holder;
  if (services.find_branch_by_name) holder = services.find_branch_by_name(*layer_repo, name);
  // The name is said to be taken, but no holder can be found, so it cannot be told whether the
  // branch is already there.
  if (!holder) return std::unexpected(layer_failure());
  // The name belongs to the wanted branch itself, which counts as made.
  if (*holder == branch) return true;
  // Eight hex digits of the repository id set the name apart: "dev" in a repository whose id
  // starts with ab12cd34 becomes "dev-ab12cd34".
  const std::string base_name = name + "-" + id_text(layer.repository).substr(0, 8);
  // The base name, then the base name with "-2" up to "-9".
  for (int counter = 1; counter <= 9; ++counter) {
    // The id stays the same throughout and only the name changes. The second try gives
    // "dev-ab12cd34-2", and after the ninth the call gives up with an error.
    update.name = counter == 1 ? base_name : base_name + "-" + std::to_string(counter);
    auto again = services.update_branch(*layer_repo, update);
    if (again) {
      log(base::kLogInfo, kRepo,
          "Created branch " + update.name + " in layer " + id_text(layer.repository) +
              " (name conflict)");
      return true;
    }
    // Unlike on the first try, another kind of failure here ends the whole switch.
    if (again.error().kind() != es::Kind::BranchAlreadyExists) {
      return std::unexpected(
          es::RepositoryError::with_context(std::move(again.error()), kLayerStep));
    }
  }
  return std::unexpected(layer_failure());
}

}  // namespace

// `target` is the main repository's new revision and serves only to match layers that carry
// metadata; the layers' own revisions come from their repositories. Returns success without doing
// anything when there is no working tree or no layer.
RepositoryResult<void> switch_layers(const SharedRepository& r, const RepositoryId& branch,
                                     const std::string& branch_name, const es::Hash& target,
                                     bool reset) {
  if (r->worktree.empty()) return {};
  const auto config_path = layer_config_path(r->worktree);
  auto config = wrap(load_layer_config(config_path), kLayerStep);
  if (!config) return std::unexpected(std::move(config.error()));
  if (config->layers.empty()) return {};
  auto ctx = current_execution_context();
  const bool force = ctx && ctx->globals.force;
  // A layer path that could leave the working tree is refused before any layer is synced.
  for (const Layer& layer : config->layers) {
    if (!safe_layer_path(layer.target_path) || !safe_layer_path(layer.source_path)) {
      return std::unexpected(es::RepositoryError::with_context(
          es::traced_error_from_string<es::RepositoryError>(
              "layer path is not a repository path: \"" + layer.target_path + "\" / \"" +
              layer.source_path + "\""),
          kLayerStep));
    }
  }
  const BranchServices services = branch_services();
  // Holds copies of the identifying values, because the results are applied to a config loaded
  // anew and not to the one being walked.
  struct Update {
    std::string target_path;
    RepositoryId repository{};
    es::Hash revision;
  };
  std::vector<Update> updates;
  for (const Layer& layer : config->layers) {
    const SharedRepository layer_repo = layer_repository_handle(*r, layer.repository);
    // 1. A staged layer revision.
    if (layer.staged != std::array<std::uint8_t, 32>{} && layer.staged != layer.current) {
      // An all-zero staged value means none, and one equal to the current revision does not count
      // as a change. Without force a real one ends the switch; with force it is reset to zero.
      if (!force) {
        return std::unexpected(es::traced_error_from_message<es::RepositoryError>(
            "Layer has uncommitted staged changes, commit or use --force"));
      }
      if (auto s = wrap(set_layer_staged_revision(*r, layer.target_path, layer.repository, {}),
                        kLayerStep);
          !s) {
        return s;
      }
    }
    // 2. The branch in the layer repository.
    auto current = wrap(read_state_data(at(as_hash(layer.current)), *layer_repo),
                        "Failed to deserialize repository state");
    if (!current) return std::unexpected(std::move(current.error()));
    // An unset loader reads as "not present"; create_layer_branch then reports the lack as an
    // error.
    const bool present = services.load_branch_metadata &&
                         services.load_branch_metadata(*layer_repo, branch).has_value();
    if (!present) {
      const RepositoryId on = read_revision_branch(*layer_repo, **current);
      // If the layer's current revision is already on this branch, nothing has to be created even
      // though its metadata did not load.
      if (on != branch) {
        auto made = create_layer_branch(layer_repo, layer, branch, branch_name, on);
        if (!made) return std::unexpected(std::move(made.error()));
        if (!*made) continue;
      }
    }
    // 3. The layer's target.
    es::Hash chosen = as_hash(layer.current);
    if (auto latest = find_layer_branch_latest(layer_repo, branch)) {
      chosen = *latest;
      if (layer.metadata) {
        auto main_state =
            wrap(read_state_data(at(target), *r), "Failed to deserialize repository state");
        if (!main_state) return std::unexpected(std::move(main_state.error()));
        // Without a match for the main revision, the branch's latest stays chosen.
        if (auto m = match_layer_revision(*latest, layer.metadata, r, layer_repo, **main_state)) {
          chosen = m->layer_revision;
        }
      }
    }
    // 4. Already there.
    if (chosen == as_hash(layer.current)) continue;
    // 5. Sync.
    const SharedPath target_path = SharedPath::from_str(layer.target_path);
    const SharedPath source_path = SharedPath::from_str(layer.source_path);
    auto chosen_state =
        wrap(read_state_data(at(chosen), *layer_repo), "Failed to deserialize repository state");
    if (!chosen_state) return std::unexpected(std::move(chosen_state.error()));
    auto sync = access_services().sync_layer;
    auto synced = sync ? sync(layer_repo, target_path, source_path, *current, *chosen_state, reset)
                       : RepositoryResult<void>(
                             std::unexpected(es::traced_error_from_message<es::RepositoryError>(
                                 "layer sync is not available")));
    // Also covers an unset sync function. The layer gets no update entry, so the config keeps
    // naming its old revision, and the remaining layers are still tried.
    if (!synced) {
      log(base::kLogError, kRepo,
          "Failed to sync layer " + id_text(layer.repository) + ": " + synced.error().to_string());
      continue;
    }
    // Recorded only after the sync succeeded, so that the config names a new revision only for
    // files that were brought to it.
    updates.push_back(Update{layer.target_path, layer.repository, chosen});
  }
  if (updates.empty()) return {};
  // Loaded again because the config may have changed since the first load: saving the old copy
  // could bring back staged revisions that force has cleared.
  auto fresh = wrap(load_layer_config(config_path), kLayerStep);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  for (const auto& u : updates) {
    for (Layer& l : fresh->layers) {
      // Both fields are compared, since one repository can be layered at several paths. An update
      // whose layer is no longer in the config is dropped.
      if (l.repository == u.repository && l.target_path == u.target_path) {
        l.current = u.revision.bytes;
        break;
      }
    }
  }
  if (auto saved = wrap(write_config(config_path, *fresh), kLayerStep); !saved) return saved;
  log(base::kLogInfo, "vorn_revision::layer",
      "Saved layer config (batch update, " + std::to_string(updates.size()) +
          " layers): " + layer_config_debug_text(*fresh));
  return {};
}

}  // namespace vorn::revision
