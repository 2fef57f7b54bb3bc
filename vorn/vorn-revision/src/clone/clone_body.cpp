#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "facilities/json/lossy_dump.hpp"
#include "facilities/text/hex.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "vorn-base/call_context.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-io/deferred_sync.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-io/whole_file.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/body_installs.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/clone/clone_options.hpp"
#include "vorn-revision/clone/clone_tree.hpp"
#include "vorn-revision/clone/realize_walk.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/fs/filesystem_provider.hpp"
#include "vorn-revision/fs/link_realize.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/instance_prune.hpp"
#include "vorn-revision/layer/layer_match.hpp"
#include "vorn-revision/remote_branch.hpp"
#include "vorn-revision/remote_connection.hpp"
#include "vorn-revision/repository/access_services.hpp"
#include "vorn-revision/repository_clone.hpp"
#include "vorn-revision/repository_create.hpp"
#include "vorn-revision/repository_folder.hpp"
#include "vorn-revision/repository_metadata.hpp"
#include "vorn-revision/repository_url.hpp"
#include "vorn-revision/state/file_mtimes.hpp"
#include "vorn-revision/state/revision_metadata_read.hpp"
#include "vorn-revision/state/state_record_cache.hpp"
#include "vorn-revision/util/fs/dry_run_cleanup.hpp"
#include "vorn-revision/util/fs/working_tree_ops.hpp"
#include "vorn-revision/write_token.hpp"
#include "vorn-transport/call_frame.hpp"
#include "vorn-transport/repository_client.hpp"

namespace vorn::revision {

namespace es = error_set;
namespace fs = std::filesystem;
using es::RepositoryCloneError;
using facilities::text::hex_encode;

namespace {

constexpr std::string_view kTarget = "vorn_revision::repository::clone";
// Beside the repository folder, written by clones of earlier builds while they laid it out:
// a folder with it (or with the mark inside) is what a failed clone left, and the next clone
// replaces it. The mark inside, made first, now covers the whole clone.
constexpr const char* kSiblingMarker = ".vorn-clone-incomplete";

template <class T>
using Result = std::expected<T, RepositoryCloneError>;

template <class T, class E>
Result<T> context(std::expected<T, E>&& r, std::string message,
                  std::source_location site = std::source_location::current()) {
  return es::with_context<RepositoryCloneError>(std::move(r), message, site);
}

RepositoryCloneError failure(std::string message,
                             std::source_location site = std::source_location::current()) {
  return RepositoryCloneError::from_string(std::move(message), site);
}

void emit(std::string_view name, const nlohmann::ordered_json& payload) {
  emit_context_event(name, facilities::json::dump_lossy(payload));
}

// Takes away what an interrupted clone left in `destination`: its repository folder when
// either marker says the clone never finished (true then). A finished repository there
// stays, and the create refuses it.
Result<bool> clear_interrupted_clone(const fs::path& destination) {
  const bool sibling = io::io_link_metadata(destination / kSiblingMarker).has_value();
  const bool inside =
      io::io_link_metadata(destination / ".vorn" / kCloneIncompleteMarker).has_value();
  if (!sibling && !inside) return false;
  base::vorn_log(base::kLogInfo, kTarget,
                 "Replacing the repository folder of an interrupted clone in " +
                     facilities::text::path_to_utf8_lossy(destination));
  if (auto removed = delete_path_tree(destination / ".vorn"); !removed) {
    return context(std::expected<bool, io::IoError>(std::unexpected(removed.error())),
                   "Failed to initialize repository on disk");
  }
  (void)delete_path(destination / kSiblingMarker);
  return true;
}

// The end of a cancelled clone: what it wrote into the tree taken back, the cancel reported.
Result<void> cancelled_clone(FilesystemOperation& operation, CloneCounters& counters) {
  (void)operation.apply_fs_operations();
  take_back_clone_writes(counters.writes);
  return std::unexpected(failure(std::string(kCallCancelledText)));
}

// The end of a clone that failed once it had begun on the tree: what it wrote taken back as a
// cancelled clone's is, so a failure leaves none of its files among the user's.
Result<void> failed_clone(CloneCounters& counters, Result<void> outcome) {
  take_back_clone_writes(counters.writes);
  return outcome;
}

// An I/O failure of the clone's last steps as the clone's error.
Result<void> last_step_failed(io::IoError error) {
  return context(std::expected<void, io::IoError>(std::unexpected(std::move(error))),
                 "Failed to flush stores");
}

// The view file copied into the new repository folder, and the repository handle again with
// the filters that view gives (the handle was opened before the view was there).
Result<SharedRepository> install_view(const fs::path& view, const Repository& repository) {
  const fs::path installed = repository.repository_folder() / std::string(kViewFile);
  if (auto copied = io::io_copy(view, installed); !copied) {
    return context(std::expected<SharedRepository, io::IoError>(std::unexpected(copied.error())),
                   "Failed to copy file from " + facilities::text::path_to_utf8_lossy(view) +
                       " to " + facilities::text::path_to_utf8_lossy(installed));
  }
  // Loading cannot fail: a line that does not compile is logged and skipped.
  auto viewed = std::make_shared<Repository>(repository);
  viewed->filters = load_repository_filters(repository.worktree);
  return viewed;
}

struct Chosen {
  RepositoryId branch{};
  std::string branch_name;
  es::Hash revision;
};

// The branch and revision to clone: a given revision (its metadata names the branch), else
// the latest of the repository's default branch, which only the repository's metadata names.
Result<Chosen> choose_revision(const SharedRepository& repository, const CloneOptions& options) {
  auto address = context(load_repository_metadata_address(*repository), "Repository not found");
  if (!address) return std::unexpected(std::move(address.error()));
  auto metadata = context(load_repository_metadata(*repository, *address), "Repository not found");
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  Chosen chosen;
  chosen.branch = metadata->default_branch;
  chosen.branch_name = metadata->default_branch_name;
  if (!options.revision.empty()) {
    auto resolved = context(resolve_revision_in_call(repository, options.revision),
                            "Invalid revision signature");
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    chosen.revision = *resolved;
    if (chosen.revision != es::Hash{}) {
      auto state = context(read_state_data(state_content_address(chosen.revision), *repository),
                           "Failed to load revision state");
      if (!state) return std::unexpected(std::move(state.error()));
      const RepositoryId branch = read_revision_branch(*repository, **state);
      if (branch == RepositoryId{})
        return std::unexpected(failure("Failed to load revision metadata"));
      if (branch != chosen.branch) chosen.branch_name.clear();
      chosen.branch = branch;
      return chosen;
    }
  }
  auto info = context(fetch_remote_branch_by_id(*repository, chosen.branch),
                      "Failed to load repository state from remote");
  if (!info) return std::unexpected(std::move(info.error()));
  chosen.revision = info->latest;
  if (chosen.revision == es::Hash{}) {
    base::vorn_log(base::kLogError, kTarget,
                   "Cloned an empty repository without revisions - did you forget to push?");
  }
  return chosen;
}

std::string layer_debug_text(const CloneLayer& layer) {
  return fmt::format(
      "CloneLayer {{ module: {:?}, module_path: {:?}, layer_path: {:?}, metadata: {} }}",
      layer.module, layer.module_path, layer.layer_path,
      layer.metadata ? fmt::format("Some({:?})", *layer.metadata) : std::string("None"));
}

// The layer repository on the clone's remote, its revision matching the chosen main one; the
// chosen revision moves to the main revision the match names. The layer's files themselves
// are not written by a clone.
Result<void> resolve_clone_layer(const CloneLayer& layer, RemoteConnection& connection,
                                 const SharedRepository& repository, Chosen& chosen) {
  constexpr const char* kUnresolved = "Failed to resolve given layer repository";
  auto service = connection.repository_client();
  if (!service) return std::unexpected(failure(kUnresolved));
  auto found = context(transport::await_call(service->repository_get(std::nullopt, layer.module)),
                       kUnresolved);
  if (!found) return std::unexpected(std::move(found.error()));
  base::vorn_log(base::kLogWarn, kTarget,
                 "Resolved layer repository: " + layer.module + " -> " + hex_encode(found->id));
  base::vorn_log(base::kLogWarn, kTarget, "Resolving layer revisions");
  const SharedRepository layer_repository = layer_repository_handle(*repository, found->id);
  auto latest = context(find_layer_branch_latest(layer_repository, chosen.branch),
                        "Failed to get layer latest revision");
  if (!latest) return std::unexpected(std::move(latest.error()));
  auto latest_state = context(read_state_data(state_content_address(*latest), *layer_repository),
                              "Failed to load revision state");
  if (!latest_state) return std::unexpected(std::move(latest_state.error()));
  SharedState main = new_empty_state();
  if (chosen.revision != es::Hash{}) {
    auto read = context(read_state_data(state_content_address(chosen.revision), *repository),
                        "Failed to load revision state");
    if (!read) return std::unexpected(std::move(read.error()));
    main = std::move(*read);
  }
  auto matched =
      context(match_layer_revision(*latest, layer.metadata, repository, layer_repository, *main),
              "Unable to find a matching revision for layer");
  if (!matched) return std::unexpected(std::move(matched.error()));
  base::vorn_log(base::kLogInfo, kTarget,
                 "Layer " + layer_debug_text(layer) + " found revision " +
                     hex_encode(matched->layer_revision.bytes) + " matching main revision " +
                     hex_encode(matched->source_revision.bytes));
  if (matched->source_revision != chosen.revision) {
    chosen.revision = matched->source_revision;
    base::vorn_log(base::kLogWarn, kTarget,
                   "Using main repository revision " + hex_encode(chosen.revision.bytes) +
                       " to match layer metadata " + layer.metadata.value_or(""));
  }
  auto layer_state =
      context(read_state_data(state_content_address(matched->layer_revision), *layer_repository),
              "Failed to load revision state");
  if (!layer_state) return std::unexpected(std::move(layer_state.error()));
  return {};
}

Result<void> clone_from_remote(const CloneOptions& options) {
  auto ctx = current_execution_context();
  const std::string identity = ctx ? ctx->globals.identity : std::string();
  if (options.virtually) {
    constexpr const char* kVirtual =
        "Virtual repositories not supported, build with \"--features=vfs\"";
    base::vorn_log(5, kTarget, kVirtual);
    return std::unexpected(failure(kVirtual));
  }
  auto parsed =
      context(parse_repository_url(options.repository_url, false), "Invalid repository URL");
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (parsed->remote.empty()) return std::unexpected(failure("Invalid repository URL"));
  const fs::path destination = options.destination;
  const bool dry_run = ctx && ctx->globals.dry_run != 0;
  // A dry run takes back the folders it made to hold its stores, whatever its end.
  DryRunCleanup cleanup(destination, destination / std::string(kVornFolder), dry_run);

  const RemoteConnector connector = remote_connector();
  if (!connector.connect) {
    return std::unexpected(failure("Failed to connect to remote " + parsed->remote));
  }
  RepositoryConfig remote_only;
  remote_only.remote_url = parsed->remote;
  auto connection = context(connector.connect(RepositoryId{}, remote_only, identity),
                            "Failed to connect to remote " + parsed->remote);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto service = (*connection)->repository_client();
  if (!service) return std::unexpected(failure("Failed to resolve repository"));
  auto found = context(transport::await_call(service->repository_get(std::nullopt, parsed->name)),
                       "Failed to resolve repository");
  if (!found) return std::unexpected(std::move(found.error()));

  // Taken before anything of the folder is looked at: a second clone into it in this process
  // waits, and never takes the first one's folder for an interrupted clone's.
  const WriteToken token = repository_acquire_write_token(destination);
  // A dry run removes nothing: an interrupted clone's folder then refuses the create.
  auto resumed = dry_run ? Result<bool>(false) : clear_interrupted_clone(destination);
  if (!resumed) return std::unexpected(std::move(resumed.error()));
  // The folders holding the names of the levels this clone makes: flushed at the end, or a
  // clone reported done could lose its whole folder to a power loss.
  std::vector<fs::path> made_holders;
  for (fs::path level = destination;
       !level.empty() && level.has_relative_path() && !io::io_link_metadata(level);
       level = level.parent_path()) {
    made_holders.push_back(level.parent_path());
  }
  if (auto made = io::io_create_dir_all(destination); !made) {
    return context(std::expected<void, io::IoError>(std::unexpected(made.error())),
                   "Failed to initialize repository on disk");
  }

  std::optional<std::string> commit_identity;
  if (!identity.empty()) {
    commit_identity = identity;
  } else if (!(*connection)->identity().empty()) {
    commit_identity = (*connection)->identity();
  }
  std::optional<SharedStoreToUseConfig> shared;
  if (options.shared_store) {
    SharedStoreToUseConfig s;
    s.use_shared_store = true;
    if (options.shared_store->folder) {
      s.shared_store_path = facilities::text::path_to_utf8_lossy(*options.shared_store->folder);
    }
    shared = std::move(s);
  }
  CloneInitializeInputs init;
  init.create.worktree = destination;
  init.create.repository_id = found->id;
  init.create.branch_id = default_branch_id("main");
  init.create.config =
      RepositoryConfig::for_new_repository(parsed->remote, commit_identity, std::move(shared));
  init.create.mark_clone_incomplete = true;
  init.token = token;
  init.names_own_revision = true;
  auto repository =
      context(clone_initialize_local(init), "Failed to initialize repository on disk");
  if (!repository) return std::unexpected(std::move(repository.error()));
  const fs::path folder = destination / ".vorn";
  // Until the marker goes the folder opens nowhere, and a failed clone's is replaced: its
  // flushes (each store shard's new files, the stores' final flush) wait for one pass at the
  // end, a few journal commits where each flush in turn costs one.
  io::DeferredSync deferred(folder);

  if (options.view) {
    auto viewed = install_view(*options.view, **repository);
    if (!viewed) return std::unexpected(std::move(viewed.error()));
    *repository = std::move(*viewed);
  }

  // A shared store keeps the records of working copies deleted since: their folders are gone.
  if (options.shared_store) (void)prune_stale_instances(**repository);

  auto chosen = choose_revision(*repository, options);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  if (options.layer) {
    auto layered = resolve_clone_layer(*options.layer, **connection, *repository, *chosen);
    if (!layered) return layered;
  }
  SharedState state = new_empty_state();
  if (chosen->revision != es::Hash{}) {
    auto read = context(read_state_data(state_content_address(chosen->revision), **repository),
                        "Failed to load revision state");
    if (!read) return std::unexpected(std::move(read.error()));
    state = *read;
  }
  Result<void> branch_stored;
  if (chosen->revision != es::Hash{}) {
    auto head = load_branch_head(**repository, chosen->branch);
    branch_stored = context(write_branch_head(**repository, chosen->branch,
                                              head ? *head : es::Hash{}, chosen->revision, false),
                            "Failed to store branch record");
  }

  emit("repositoryCloneBegin", {{"repository", hex_encode(found->id)},
                                {"branch", chosen->branch_name},
                                {"revision", hex_encode(chosen->revision.bytes)},
                                {"path", facilities::text::path_to_utf8_lossy(destination)}});
  auto counters = std::make_shared<CloneCounters>();
  FileMtimeQueue records;
  auto operation = context(filesystem_provider_for(**repository)->begin_operation(*repository),
                           "Starting clone file operation");
  if (!operation) return std::unexpected(std::move(operation.error()));

  Result<void> checkout;
  {
    ProgressReporter reporter = start_clone_progress_reporter(counters);
    if (!options.bare && chosen->revision != es::Hash{}) {
      if (base::log_level_enabled(base::kLogWarn))
        base::vorn_log(base::kLogWarn, kTarget, "Pull state " + hex_encode(chosen->revision.bytes));
      // The state's records fetched ahead of the walk that reads them; best effort, and the
      // call's cancel ends it with the walk, which is waited for before the clone answers.
      auto caching = base::spawn_in_call_context(
          call_cancel_token(),
          [repository = *repository, state] { cache_state_records(repository, state); });
      LinkTreeRequest request;
      request.folder = destination;
      request.linked = *repository;
      request.state = state;
      request.operation = *operation;
      request.first_child = 0;
      if (options.root_files.empty()) {
        checkout = context(write_clone_tree(request, *counters, records, *resumed),
                           "Failed to clone files");
      } else {
        CloneRootFiles roots{options.root_files, options.dependency_tags,
                             options.dependency_recursive, options.dependency_depth_limit};
        checkout = context(write_clone_root_files(request, roots, *counters, records, *resumed),
                           "Failed to clone files");
      }
      (void)caching.join();
    }
    counters->discovery_complete.store(true);
  }
  // A cancelled clone goes no further and takes back the files and folders it wrote; its
  // repository folder keeps the incomplete mark, so nothing opens it.
  if (call_cancelled()) return cancelled_clone(**operation, *counters);
  Result<void> anchored = context(store_current_branch_anchor(**repository, chosen->branch),
                                  "Failed to store the current branch");
  if (anchored) {
    anchored = context(store_current_anchor(**repository, chosen->revision),
                       "Failed to store the current revision");
  }
  if (checkout) {
    // As a realization's: no time of the checkout's last second vouches for its file.
    mark_racy_file_mtimes(records);
    flush_file_mtimes(records, **repository, facilities::runtime::system_clock());
  }
  auto flushed = context(flush_stores(**repository), "Failed to flush stores");

  nlohmann::ordered_json end{{"branch", chosen->branch_name},
                             {"revision", hex_encode(chosen->revision.bytes)}};
  end["count"] = nlohmann::ordered_json::parse(
      clone_progress_payload(clone_progress_snapshot(*counters)))["count"];
  emit("repositoryCloneEnd", end);
  auto finished = context((*operation)->apply_fs_operations(), "Finishing operation");

  for (Result<void>* outcome : {&finished, &checkout, &branch_stored, &anchored, &flushed}) {
    if (!*outcome) return failed_clone(*counters, std::move(*outcome));
  }
  if (auto synced = deferred.finish(); !synced)
    return failed_clone(*counters, last_step_failed(std::move(synced.error())));
  // The last moment a cancel is still one: past the marker the clone is done.
  if (call_cancelled()) return cancelled_clone(**operation, *counters);
  // The marker goes last: only a complete tree with its anchors and stores on disk opens.
  if (auto removed = io::io_remove_file(folder / kCloneIncompleteMarker); !removed)
    return failed_clone(*counters, last_step_failed(std::move(removed.error())));
  if (auto synced = io::io_sync_folder(folder); !synced)
    return failed_clone(*counters, last_step_failed(std::move(synced.error())));
  for (const fs::path& holder : made_holders) {
    if (auto synced = io::io_sync_folder(holder.empty() ? fs::path(".") : holder); !synced)
      return failed_clone(*counters, last_step_failed(std::move(synced.error())));
  }
  return {};
}

}  // namespace

void install_clone_body() {
  set_clone_body(clone_from_remote);
  set_link_tree_writer(realize_link_tree);
}

}  // namespace vorn::revision
