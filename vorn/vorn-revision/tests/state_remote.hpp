/*
 * Supplies a remote for tests without any network: a connection whose storage endpoints and
 * revision client are in-process fakes, plus builders for fragments to put behind it.
 * connect_fake_remote installs the connection in a repository and hands back the storage fake, so
 * a test can script it and watch what the code under test asks for. The fragment builders give
 * payload, header and address that agree with one another, and a list is built from leaves made
 * beforehand.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "revision_fakes/fake_revision_service.hpp"
#include "storage_fakes/fake_storage_service.hpp"
#include "vorn-revision/remote_connection.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-storage/hash.hpp"

namespace vorn::revision::test {

// A remote connection whose storage side is the scripted storage service.
class FakeRemoteConnection final : public RemoteConnection {
 public:
  explicit FakeRemoteConnection(std::shared_ptr<storage_fakes::FakeStorageService> service,
                                std::size_t clients = 1) {
    // All `clients` endpoints are the same service object, so what a test scripts there holds
    // whichever endpoint is used.
    std::vector<std::shared_ptr<storage::StorageEndpoint>> list(clients, service);
    storage_ = std::make_shared<storage::Connection>(std::move(list));
  }
  std::string remote_url() const override { return "vorn://127.0.0.1:1/test"; }
  std::string identity() const override { return "tester"; }
  std::shared_ptr<storage::Connection> storage() const override { return storage_; }
  std::shared_ptr<transport::RevisionClient> revision_service(
      const storage::Partition&) const override {
    // The partition is ignored: every one shares this client.
    return revisions;
  }

  std::shared_ptr<revision_fakes::FakeRevisionService> revisions =
      std::make_shared<revision_fakes::FakeRevisionService>();

 private:
  std::shared_ptr<storage::Connection> storage_;
};

// Connects `repository` to the scripted services.
inline std::shared_ptr<storage_fakes::FakeStorageService> connect_fake_remote(
    Repository& repository, std::size_t clients = 1,
    std::shared_ptr<revision_fakes::FakeRevisionService>* revisions = nullptr) {
  auto service = std::make_shared<storage_fakes::FakeStorageService>();
  auto connection = std::make_shared<FakeRemoteConnection>(service, clients);
  if (revisions) *revisions = connection->revisions;
  repository.connection = ConnectionSlot::established(connection);
  return service;
}

// The storage side of the repository's fake connection.
inline std::expected<std::shared_ptr<storage::Connection>, error_set::TransportError>
fake_storage_connection(const Repository& repository) {
  auto c = repository.connection->connection();
  // A failed connection comes back as its transport error, not as a null pointer.
  if (!c) return std::unexpected(std::move(c.error()));
  return (*c)->storage();
}

// A leaf fragment stored as it is (no compression) and its address.
struct RemoteLeaf {
  storage::Address address;
  storage::Fragment header;
  storage::IoBytes payload;
};
inline RemoteLeaf leaf_fragment(std::string_view text) {
  RemoteLeaf leaf;
  leaf.payload = storage::IoBytes::copy_of(text);
  leaf.header.size_payload = static_cast<std::uint32_t>(text.size());
  leaf.header.size_content = text.size();
  // The address is the hash of the payload bytes alone, so changing the header afterwards, as
  // list_fragment does, leaves it valid.
  leaf.address.hash = storage::content_hash(leaf.payload.span());
  return leaf;
}
// A fragment list naming `children` (40-byte records: hash, then the content size).
inline RemoteLeaf list_fragment(const std::vector<RemoteLeaf>& children) {
  std::string bytes;
  std::uint64_t total = 0;
  for (const auto& c : children) {
    bytes.append(reinterpret_cast<const char*>(c.address.hash.bytes.data()), 32);
    // The number stored is the running total: children of 3 and 5 bytes write 3, then 8.
    total += c.header.size_content;
    bytes.append(reinterpret_cast<const char*>(&total), 8);
  }
  RemoteLeaf list = leaf_fragment(bytes);
  list.header.flags = storage::kFlagFragmented;
  // Replaces the size of the records set by leaf_fragment; size_payload stays at 40 bytes per
  // child.
  list.header.size_content = total;
  return list;
}

}  // namespace vorn::revision::test
