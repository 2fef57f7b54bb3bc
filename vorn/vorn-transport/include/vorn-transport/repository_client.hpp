#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-error-set/address.hpp"
#include "vorn-transport/authorization_state.hpp"
#include "vorn-transport/call_frame.hpp"
#include "vorn-transport/transport_error.hpp"

namespace vorn::transport {

using MetadataHash = vorn::error_set::Hash;

// One repository as the server reported it; the other fields of its record are dropped.
struct RemoteRepository {
  std::string name;
  RepositoryId id{};
  MetadataHash metadata;
  friend bool operator==(const RemoteRepository&, const RemoteRepository&) = default;
};

// The outcome of a compare-and-swap of a metadata address: `updated` when the server now
// holds the new address, and the address it holds.
struct MetadataSwap {
  bool updated = false;
  MetadataHash metadata;
  friend bool operator==(const MetadataSwap&, const MetadataSwap&) = default;
};

struct RepositoryCreateArgs {
  RepositoryId id{};
  std::string_view name;
  std::string_view description;
  RepositoryId default_branch_id{};
  std::string_view default_branch_name;
  std::string_view creator;
};

// The repository service of a remote. Thread-safe; calls may run at once.
class RepositoryClient {
 public:
  virtual ~RepositoryClient() = default;
  virtual CallTask<RemoteRepository> repository_create(const RepositoryCreateArgs& args) = 0;
  virtual CallTask<void> repository_delete(const RepositoryId& id) = 0;
  // By id when given (the name is then not sent), else by name; neither is refused unsent.
  virtual CallTask<RemoteRepository> repository_get(std::optional<RepositoryId> id,
                                                    std::optional<std::string_view> name) = 0;
  virtual CallTask<std::vector<RemoteRepository>> repository_list() = 0;
  virtual CallTask<MetadataHash> repository_metadata_get(const RepositoryId& id) = 0;
  virtual CallTask<MetadataSwap> repository_metadata_set(const RepositoryId& id,
                                                         const MetadataHash& expected,
                                                         const MetadataHash& next) = 0;
};

// Reply decoders, public for the reply tables. A decode failure is Internal naming the
// message and field.
std::expected<std::optional<RemoteRepository>, TransportError> decode_repository_reply(
    std::string_view bytes, std::string_view message);
std::expected<MetadataHash, TransportError> decode_metadata_reply(std::string_view bytes,
                                                                  std::string_view message);
// A metadata set reply: `updated` when the held address equals `next`.
std::expected<MetadataSwap, TransportError> decode_metadata_swap(std::string_view bytes,
                                                                 std::string_view message,
                                                                 const MetadataHash& next);

// The repository service over gRPC: every call carries the bearer token only.
class RepositoryServiceHandle final : public RepositoryClient {
 public:
  RepositoryServiceHandle(std::shared_ptr<SharedChannel> channel, std::string auth_url,
                          std::string identity, std::shared_ptr<ConnectionCredentials> credentials);

  CallTask<RemoteRepository> repository_create(const RepositoryCreateArgs& args) override;
  CallTask<void> repository_delete(const RepositoryId& id) override;
  CallTask<RemoteRepository> repository_get(std::optional<RepositoryId> id,
                                            std::optional<std::string_view> name) override;
  CallTask<std::vector<RemoteRepository>> repository_list() override;
  CallTask<MetadataHash> repository_metadata_get(const RepositoryId& id) override;
  CallTask<MetadataSwap> repository_metadata_set(const RepositoryId& id,
                                                 const MetadataHash& expected,
                                                 const MetadataHash& next) override;

  const std::shared_ptr<SharedChannel>& channel() const { return core_.channel(); }

 private:
  // The calls themselves, run by the tasks above on the blocking pool.
  std::expected<RemoteRepository, TransportError> repository_create_now(
      const RepositoryCreateArgs& args);
  std::expected<void, TransportError> repository_delete_now(const RepositoryId& id);
  std::expected<RemoteRepository, TransportError> repository_get_now(
      std::optional<RepositoryId> id, std::optional<std::string_view> name);
  std::expected<std::vector<RemoteRepository>, TransportError> repository_list_now();
  std::expected<MetadataHash, TransportError> repository_metadata_get_now(const RepositoryId& id);
  std::expected<MetadataSwap, TransportError> repository_metadata_set_now(
      const RepositoryId& id, const MetadataHash& expected, const MetadataHash& next);

  ServiceCore core_;
};

}  // namespace vorn::transport
