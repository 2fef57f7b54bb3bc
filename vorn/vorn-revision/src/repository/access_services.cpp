/*
 * Holds a process-wide table of replaceable functions and resolves revision texts through it.
 * Readers take a copy of the table under the mutex and call into the copy after the lock is
 * released, so an entry may itself use the table. Resolution in a call derives its search limit
 * and location from the execution context.
 */
#include "vorn-revision/repository/access_services.hpp"

#include <mutex>

#include "facilities/text/hex.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/body_installs.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/layer/layer_sync.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;

namespace {
std::mutex g_mu;
AccessServices& slot() {
  // Allocated once and not deleted, so the table stays usable while static objects are destroyed
  // at exit.
  static auto* s = new AccessServices;
  return *s;
}
}  // namespace

void set_access_services(AccessServices services) {
  std::lock_guard l(g_mu);
  slot() = std::move(services);
}

AccessServices access_services() {
  std::lock_guard l(g_mu);
  return slot();
}

// Sets only the layer sync entry; the other entries keep what was installed before.
void install_access_services() {
  std::lock_guard l(g_mu);
  slot().sync_layer = [](const SharedRepository& layer, const SharedPath& target_path,
                         const SharedPath& source_path, const SharedState& current,
                         const SharedState& target, bool reset) -> RepositoryResult<void> {
    LayerSyncOptions options;
    // A reset takes the layer's files through the `from_filesystem` option.
    options.from_filesystem = reset;
    return es::with_context<es::RepositoryError>(
        sync_layer_files(layer, current, target, target_path, source_path, options),
        "syncing layer files");
  };
}

RepositoryResult<es::Hash> resolve_revision_text(const SharedRepository& repository,
                                                 std::string_view text,
                                                 std::optional<std::uint32_t> search_limit,
                                                 RevisionLocation location) {
  if (auto resolve = access_services().resolve_revision) {
    return resolve(repository, text, search_limit, location);
  }
  // With no resolver installed only a full hash is accepted: 64 hex digits decode to 32 bytes,
  // while a 12-digit prefix is refused. The limit and location play no part here.
  es::Hash h;
  if (text.size() == 64 && facilities::text::hex_decode_into(text, h.bytes)) return h;
  return std::unexpected(
      es::traced_error_from_message<es::RepositoryError>("revision resolution is not available"));
}

RepositoryResult<es::Hash> resolve_revision_in_call(const SharedRepository& repository,
                                                    std::string_view text) {
  auto ctx = current_execution_context();
  // A search limit of 0 counts as unset and is passed on as no limit value.
  const auto limit = ctx && ctx->globals.search_limit
                         ? std::optional<std::uint32_t>(ctx->globals.search_limit)
                         : std::nullopt;
  RevisionLocation location = RevisionLocation::Either;
  // Offline and local are tested first, so they win when remote is set as well.
  if (ctx && (ctx->globals.offline || ctx->globals.local)) {
    location = RevisionLocation::LocalOnly;
  } else if (ctx && ctx->globals.remote) {
    location = RevisionLocation::Remote;
  }
  return resolve_revision_text(repository, text, limit, location);
}

}  // namespace vorn::revision
