/*
 * Carries out a repository clone call: it turns the call's arguments and globals into CloneOptions
 * and passes them to clone_repository. The call frame runs run(), which takes the globals from the
 * current execution context, resolves the paths against the call's working folder and reads the
 * global configuration for the shared-store default. These steps come before the clone starts, so
 * a bad path or unreadable configuration ends the call first. The debug text of the arguments is
 * made here too.
 */
#include <filesystem>

#include "../call/call_frame.hpp"
#include "call_path.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/clone/clone_options.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/global_config.hpp"
#include "vorn-revision/repository_url.hpp"
#include "vorn/repository_clone.hpp"
#include "vorn/repository_create.hpp"

namespace vorn {

namespace es = vorn::error_set;
namespace rev = vorn::revision;
namespace fs = std::filesystem;

namespace {

using CloneResult = std::expected<void, es::RepositoryCloneError>;

// Changes the error type without adding a message; the steps in run() that need their own wording
// use with_context instead.
template <class T>
std::expected<T, es::RepositoryCloneError> as_clone(rev::RepositoryResult<T>&& r) {
  if (r) return std::move(*r);
  return std::unexpected(es::convert<es::RepositoryCloneError>(std::move(r.error())));
}

CloneResult run(const VornRepositoryCloneArgs& args) {
  auto ctx = rev::current_execution_context();
  // Without a context the globals are default-made, so paths resolve against the process's working
  // folder.
  const VornCallGlobals globals = ctx ? ctx->globals : VornCallGlobals{};
  rev::CloneOptions o;
  // An empty repository path is no error: with working folder /w it resolves to /w itself, and
  // "game/" resolves to /w/game.
  auto destination = es::with_context<es::RepositoryCloneError>(
      resolve_call_path(globals.repository_path, globals.working_directory),
      "Invalid path: " + globals.repository_path);
  if (!destination) return std::unexpected(std::move(destination.error()));
  o.destination = std::move(*destination);
  o.bare = args.bare != 0;
  o.virtually = args.virtually != 0;
  o.direct_file_write = args.direct_file_write != 0;
  o.no_tracking = args.no_tracking != 0;
  // An empty view leaves the option unset. Any other text is taken as a path, so "views/a" with
  // working folder /w becomes /w/views/a.
  if (!args.view.empty()) {
    auto view = as_clone(resolve_call_path(args.view, globals.working_directory));
    if (!view) return std::unexpected(std::move(view.error()));
    o.view = std::move(*view);
  }
  o.prefetch = args.prefetch;
  auto global = es::with_context<es::RepositoryCloneError>(rev::GlobalConfig::load(),
                                                           "Couldn't load global config");
  if (!global) return std::unexpected(std::move(global.error()));
  // A default missing from the configuration counts as false. So use_shared_store 0 then gives no
  // store, 1 gives one whatever the default, and 2 gives none even if the default is true. The
  // store path is resolved, and can fail, just when a store is chosen.
  auto shared = as_clone(choose_shared_store(global->use_shared_store_automatically.value_or(false),
                                             args.use_shared_store, args.shared_store_path,
                                             globals.working_directory));
  if (!shared) return std::unexpected(std::move(shared.error()));
  o.shared_store = std::move(*shared);
  o.root_files = args.root_files;
  o.dependency_tags = args.dependency_tags;
  o.dependency_recursive = args.dependency_recursive != 0;
  o.dependency_depth_limit = args.dependency_depth_limit;
  if (!args.layer.empty()) {
    // The layer's other fields start empty; metadata without a layer name is ignored, as it is
    // read inside this branch.
    o.layer = rev::CloneLayer{args.layer, {}, {}, std::nullopt};
    // An empty metadata text asks for no metadata match.
    if (!args.layer_metadata.empty()) o.layer->metadata = args.layer_metadata;
  }
  o.revision = args.revision;
  o.repository_url = args.repository_url;
  o.call_text = globals.correlation_id;
  return rev::clone_repository(o);
}

}  // namespace

// User information is taken out of the URL first, since it can hold a password and this text is
// meant for display. The remaining fields are printed as they came, numbers included, so a flag of
// 2 shows as 2.
std::string debug_arguments(const VornRepositoryCloneArgs& a) {
  return "VornRepositoryCloneArgs { repository_url: " +
         debug_text(rev::url_without_user_info(a.repository_url)) +
         ", revision: " + debug_text(a.revision) + ", view: " + debug_text(a.view) +
         ", bare: " + std::to_string(a.bare) + ", virtually: " + std::to_string(a.virtually) +
         ", direct_file_write: " + std::to_string(a.direct_file_write) +
         ", layer: " + debug_text(a.layer) + ", layer_metadata: " + debug_text(a.layer_metadata) +
         ", prefetch: " + debug_text(a.prefetch) +
         ", use_shared_store: " + std::string(shared_store_use_name(a.use_shared_store)) +
         ", shared_store_path: " + debug_text(a.shared_store_path) +
         ", no_tracking: " + std::to_string(a.no_tracking) +
         ", root_files: " + debug_text_list(a.root_files) +
         ", dependency_tags: " + debug_text_list(a.dependency_tags) +
         ", dependency_recursive: " + std::to_string(a.dependency_recursive) +
         ", dependency_depth_limit: " + std::to_string(a.dependency_depth_limit) + " }";
}

CallStatus repository_clone(VornRepositoryCloneArgs args, const CallRunOptions& options) {
  // The frame takes over the arguments and passes them back to the lambda by reference, so run()
  // reads the frame's copy.
  return run_frame(std::move(args), options,
                   [](VornRepositoryCloneArgs& a) { return status_of(run(a)); });
}

}  // namespace vorn
