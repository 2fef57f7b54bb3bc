#include <chrono>
#include <system_error>

#include "facilities/text/utf8_lossy.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-io/deferred_sync.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/repository_create.hpp"
#include "vorn-revision/repository_folder.hpp"
#include "vorn-revision/repository_metadata.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-revision/repository_url.hpp"
#include "vorn-storage/hash.hpp"
#include "vorn-transport/repository_client.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;
namespace fs = std::filesystem;
using facilities::text::path_to_utf8_lossy;

namespace {

std::uint64_t now_unix_millis() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

template <class T>
RepositoryResult<T> wrap(RepositoryResult<T> r, const char* context,
                         std::source_location site = std::source_location::current()) {
  return es::with_context<es::RepositoryError>(std::move(r), context, site);
}

// Removes the repository folders of an earlier repository in the path (a link as a link).
RepositoryResult<void> remove_previous(const fs::path& root) {
  for (std::string_view name : {kHvcFolder, kVornFolder}) {
    const fs::path entry = root / name;
    std::error_code ec;
    const auto status = fs::symlink_status(entry, ec);
    if (ec || !fs::exists(status)) continue;
    if (fs::is_symlink(status)) {
      fs::remove(entry, ec);
    } else {
      fs::remove_all(entry, ec);
    }
    if (ec) {
      return std::unexpected(es::RepositoryError::with_context(
          io::IoError::from_errno(ec.value()),
          "removing previous repository in path " + path_to_utf8_lossy(root)));
    }
  }
  return {};
}

}  // namespace

RepositoryId default_branch_id(std::string_view name) {
  const es::Hash h =
      storage::content_hash({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()});
  RepositoryId id;
  std::copy_n(h.bytes.begin(), 16, id.begin());
  return id;
}

RepositoryResult<RepositoryCreated> create_repository_from_url(const CreateParameters& p,
                                                               std::string_view url) {
  auto ctx = current_execution_context();
  const VornCallGlobals globals = ctx ? ctx->globals : VornCallGlobals{};
  const bool remote_call = !globals.offline && !globals.local;
  auto parsed = wrap(parse_repository_url(url, !remote_call), "parsing repository URL");
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (!is_valid_repository_name(parsed->name)) {
    return std::unexpected(
        es::traced_error_from_message<es::RepositoryError>("Invalid repository URL"));
  }
  const std::string root_text = path_to_utf8_lossy(p.repository_path);
  // A refused create must delete nothing: the removal waits for the write token below.
  bool previous = false;
  for (std::string_view name : {kHvcFolder, kVornFolder}) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(p.repository_path / name, ec)) && !ec) previous = true;
  }
  if (previous && !globals.force) {
    return std::unexpected(
        es::RepositoryError::make(es::kinds::RepositoryAlreadyExists{root_text}));
  }
  RepositoryId id{};
  if (p.id && *p.id != RepositoryId{}) {
    id = *p.id;
  } else {
    id = InstanceId::generate().bytes;
  }
  const RepositoryId branch = default_branch_id("main");

  std::shared_ptr<RemoteConnection> connection;
  if (remote_call) {
    const RemoteConnector connector = remote_connector();
    RepositoryConfig target;
    target.remote_url = parsed->remote;
    ConnectionResult connected =
        connector.connect
            ? connector.connect(RepositoryId{}, target, globals.identity)
            : std::unexpected(es::traced_error_from_message<es::RemoteConnectionError>(
                  "no connection layer is registered"));
    if (!connected) {
      return std::unexpected(
          es::RepositoryError::with_context(std::move(connected.error()), "connecting to remote"));
    }
    connection = *connected;
    auto service = connection->repository_client();
    if (!service) {
      return std::unexpected(es::RepositoryError::with_context(
          es::traced_error_from_message<es::RemoteConnectionError>("not connected"),
          "acquiring repository service"));
    }
    const std::string creator = connection->identity();
    const std::string description = p.description.value_or("");
    transport::RepositoryCreateArgs args;
    args.id = id;
    args.name = parsed->name;
    args.description = description;
    args.default_branch_id = branch;
    args.default_branch_name = "main";
    args.creator = creator;
    auto made = transport::await_call(service->repository_create(args));
    if (!made) {
      return std::unexpected(es::RepositoryError::with_context(std::move(made.error()),
                                                               "creating repository on server"));
    }
  }

  RepositoryMetadata metadata;
  metadata.name = parsed->name;
  metadata.description = p.description.value_or("");
  metadata.default_branch = branch;
  metadata.default_branch_name = "main";
  metadata.creator = globals.identity;
  metadata.created = now_unix_millis();
  std::optional<std::string> identity;
  if (!globals.identity.empty()) {
    identity = globals.identity;
  } else if (connection && !connection->identity().empty()) {
    identity = connection->identity();
  }

  const WriteToken token = repository_acquire_write_token(p.repository_path);
  // The folder is promised only once the call returns: its flushes wait for one pass there.
  io::DeferredSync deferred(p.repository_path / kVornFolder);
  if (previous) {
    if (auto removed = remove_previous(p.repository_path); !removed) {
      return std::unexpected(std::move(removed.error()));
    }
  }
  std::optional<SharedStoreToUseConfig> shared;
  if (p.shared_store) {
    SharedStoreToUseConfig s;
    s.use_shared_store = true;
    if (p.shared_store->folder) s.shared_store_path = path_to_utf8_lossy(*p.shared_store->folder);
    shared = std::move(s);
  }
  CreateRepositoryInputs in;
  in.worktree = p.repository_path;
  in.repository_id = id;
  in.branch_id = branch;
  in.branch_name = "main";
  in.config = RepositoryConfig::for_new_repository(
      parsed->remote.empty() ? std::nullopt : std::optional<std::string>(parsed->remote), identity,
      shared);
  in.flush = false;  // once, below, with the metadata records
  auto repository = wrap(create_repository(in, token), "creating local repository on disk");
  if (!repository) return std::unexpected(std::move(repository.error()));
  if (connection) {
    std::const_pointer_cast<Repository>(*repository)->connection =
        ConnectionSlot::established(connection);
  }
  const Repository& r = **repository;
  auto hash = wrap(write_repository_metadata(r, metadata), "storing metadata");
  if (!hash) return std::unexpected(std::move(hash.error()));
  if (auto s = wrap(store_repository_metadata_hash(r, *hash), "storing metadata hash"); !s) {
    return std::unexpected(std::move(s.error()));
  }
  if (auto s = wrap(store_repository_id_for_name(r, parsed->name, r.repository_id),
                    "storing name-to-id mapping");
      !s) {
    return std::unexpected(std::move(s.error()));
  }
  // A create whose stores did not reach the disk has not made the repository.
  if (auto f = flush_stores(r); !f) return std::unexpected(std::move(f.error()));
  if (auto d = deferred.finish(); !d) {
    return std::unexpected(es::RepositoryError::with_context(
        d.error(), "Failed to flush repository folder " + root_text));
  }
  return RepositoryCreated{r.repository_id, parsed->name, root_text};
}

}  // namespace vorn::revision
