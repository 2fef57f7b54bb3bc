/*
 * Checks how a repository's descriptive record is stored, found again and fetched from a remote.
 * The record is written as a blob that is addressed by a hash; a mutable pointer, under a key
 * derived from the repository id, holds that hash, and a second mapping leads from the repository
 * name to the id. Loading the address uses the local pointer or, without one, asks the connection,
 * and keeps the remote answer if the repository holds a write token. The stores are in memory and
 * the remote is a fake service, while the key test runs the b3sum program and fails without it.
 */
#include <gtest/gtest.h>

#include "facilities/process/run.hpp"
#include "facilities/text/hex.hpp"
#include "testing/fake_repository_service.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-revision/repository_metadata.hpp"

namespace vorn::revision {
namespace {

using storage::MutableKeyType;
using testing_support::TempDir;
namespace proc = facilities::process;
namespace tr = vorn::transport;

using testing_support::FakeRepositoryService;

// The url and identity are fixed, and the fake service does the work. Set service before use,
// because repository_client() hands it out as it is, null included.
struct Connection : RemoteConnection {
  std::shared_ptr<FakeRepositoryService> service;
  std::string remote_url() const override { return "vorn://h/p"; }
  std::string identity() const override { return ""; }
  std::shared_ptr<tr::RepositoryClient> repository_client() const override { return service; }
};

// Each call makes its own empty stores, so two repositories share no data although their ids are
// equal. The writable argument decides only whether a write token is taken.
std::shared_ptr<Repository> repository_in_memory(bool writable) {
  auto stores = create_in_memory_stores();
  EXPECT_TRUE(stores.has_value());
  auto r = std::make_shared<Repository>();
  std::tie(r->immutable_store, r->mutable_store) = *stores;
  r->repository_id = {0xA1, 0xB2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0x10};
  r->connection = ConnectionSlot::none();
  // Static, so the folder outlasts the call and serves every writable repository; a plain local
  // would be destroyed on return while the token lives on.
  static TempDir lock_folder;
  if (writable) r->write_token = repository_acquire_write_token(lock_folder.path());
  return r;
}

// The description keeps its default, which makes the round trip cover an empty text.
RepositoryMetadata sample() {
  RepositoryMetadata m;
  m.name = "team/project";
  m.default_branch = {0xE7, 0x26};
  m.default_branch_name = "main";
  m.creator = "ann";
  m.created = 1700000000123;
  return m;
}

// Without a file argument b3sum hashes its standard input, which is where the text goes. The first
// 64 characters are the 32-byte digest in hex, without the newline.
std::string b3sum(std::string_view text) {
  proc::Command cmd("b3sum");
  cmd.arg("--no-names");
  auto out = proc::run(cmd, text);
  EXPECT_TRUE(out.has_value());
  return out ? out->out.substr(0, 64) : "";
}

TEST(RepositoryMetadata, KeysAreTheNamedHashes) {
  const RepositoryId id = {0xA1, 0xB2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0x10};
  // The id enters the hash as 32 lowercase hex digits behind the prefix, not as raw bytes. These
  // keys locate stored data, so another recipe would no longer find existing records.
  EXPECT_EQ(facilities::text::hex_encode(repository_metadata_key(id).bytes),
            b3sum("hvcrepository-metadataa1b2030405060708090a0b0c0d0e0f10"));
  EXPECT_EQ(facilities::text::hex_encode(repository_name_key("team/project").bytes),
            b3sum("hvcidteam/project"));
}

TEST(RepositoryMetadata, WrittenRecordReadsBackInItsOrder) {
  auto r = repository_in_memory(true);
  auto hash = write_repository_metadata(*r, sample());
  ASSERT_TRUE(hash.has_value()) << hash.error().to_string();
  auto back = load_repository_metadata(*r, *hash);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, sample());  // the empty description too
  auto bytes = read_repository_blob(*r, *hash);
  ASSERT_TRUE(bytes.has_value());
  std::vector<std::pair<std::string, MetadataValueType>> keys;
  // The order matters because the same fields in another order would be different bytes, and so a
  // different blob.
  for (auto& e : list_metadata_entries(*bytes)) keys.emplace_back(e.key, e.type);
  const std::vector<std::pair<std::string, MetadataValueType>> want = {
      {"name", MetadataValueType::Text},
      {"description", MetadataValueType::Text},
      {"default-branch", MetadataValueType::Identifier},
      {"default-branch-name", MetadataValueType::Text},
      {"creator", MetadataValueType::Text},
      {"created", MetadataValueType::Unsigned64}};
  EXPECT_EQ(keys, want);

  // A record without "creator" fails the whole read.
  MetadataBytes partial;
  ASSERT_TRUE(metadata_set_text(partial, "name", "x").has_value());
  ASSERT_TRUE(metadata_set_text(partial, "description", "").has_value());
  const std::uint8_t branch[16] = {};
  ASSERT_TRUE(metadata_blob_set(partial, "default-branch", branch, 3).has_value());
  ASSERT_TRUE(metadata_set_text(partial, "default-branch-name", "main").has_value());
  ASSERT_TRUE(metadata_set_u64(partial, "created", 1).has_value());
  auto partial_hash = write_repository_blob(*r, partial);
  ASSERT_TRUE(partial_hash.has_value());
  auto refused = load_repository_metadata(*r, *partial_hash);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find("Failed to deserialize repository metadata"),
            std::string::npos)
      << refused.error().to_string();
  // Nothing stored under a hash: the record is not found.
  error_set::Hash missing;
  missing.bytes[0] = 1;
  auto absent = load_repository_metadata(*r, missing);
  ASSERT_FALSE(absent.has_value());
  EXPECT_NE(absent.error().debug_string().find("Repository not found"), std::string::npos)
      << absent.error().debug_string();
}

TEST(RepositoryMetadata, PointersAndNameMapping) {
  auto r = repository_in_memory(true);
  error_set::Hash h;
  h.bytes[7] = 7;
  ASSERT_TRUE(store_repository_metadata_hash(*r, h).has_value());
  storage::Partition own;
  own.bytes = r->repository_id;
  EXPECT_EQ(*r->mutable_store->get(own, repository_metadata_key(r->repository_id),
                                   static_cast<std::uint32_t>(MutableKeyType::repositoryMetadata)),
            h);
  ASSERT_TRUE(store_repository_id_for_name(*r, "team/project", r->repository_id).has_value());
  // The name mapping sits in the default partition, not in the repository's own, so it can be
  // found by someone who does not know the id yet.
  auto mapped = r->mutable_store->get(storage::Partition{}, repository_name_key("team/project"),
                                      static_cast<std::uint32_t>(MutableKeyType::repositoryId));
  ASSERT_TRUE(mapped.has_value());
  error_set::Hash want;
  // The mutable store holds hashes, so the 16-byte id fills the front of one and the rest keeps
  // its default bytes.
  std::copy(r->repository_id.begin(), r->repository_id.end(), want.bytes.begin());
  EXPECT_EQ(*mapped, want);
  auto address = load_repository_metadata_address(*r);
  ASSERT_TRUE(address.has_value());
  EXPECT_EQ(*address, h);

  // Without a token the store is refused. The load then has nothing to find, as there is no local
  // pointer and no connection.
  auto read_only = repository_in_memory(false);
  auto refused = store_repository_metadata_hash(*read_only, h);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "Server is in maintenance mode");
  EXPECT_FALSE(load_repository_metadata_address(*read_only).has_value())
      << "nothing was stored";
}

TEST(RepositoryMetadata, AddressFromTheRemoteIsCachedWhenWritable) {
  error_set::Hash remote_hash;
  remote_hash.bytes[0] = 0x5A;
  // Both rounds get the hash from the remote. Removing the connection then leaves the local store
  // as the only source, so the second load succeeds just where the first could save the answer,
  // which takes the write token.
  for (bool writable : {true, false}) {
    auto r = repository_in_memory(writable);
    auto service = std::make_shared<FakeRepositoryService>();
    service->known = tr::RemoteRepository{"team/project", r->repository_id, remote_hash};
    auto connection = std::make_shared<Connection>();
    connection->service = service;
    r->connection = ConnectionSlot::established(connection);
    auto got = load_repository_metadata_address(*r);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(*got, remote_hash);
    EXPECT_EQ(service->asks.load(), 1);
    r->connection = ConnectionSlot::none();
    auto again = load_repository_metadata_address(*r);
    EXPECT_EQ(again.has_value(), writable) << writable;
  }
  // Neither local nor remote (an unknown repository, or no remote at all): the local failure.
  for (bool with_remote : {true, false}) {
    auto r = repository_in_memory(true);
    if (with_remote) {
      auto connection = std::make_shared<Connection>();
      connection->service = std::make_shared<FakeRepositoryService>();
      r->connection = ConnectionSlot::established(connection);
    }
    auto failed = load_repository_metadata_address(*r);
    ASSERT_FALSE(failed.has_value());
    // A service that knows no repository and a missing connection must look alike to the caller:
    // the error is that of the local lookup, without the remote's wording.
    const std::string text = failed.error().to_string();
    EXPECT_EQ(text.find("No remote configured"), std::string::npos) << text;
    EXPECT_EQ(text.find("Not found"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace vorn::revision
