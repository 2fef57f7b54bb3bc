/*
 * Keeps repository metadata in two layers: an immutable record found by its hash, and mutable keys
 * that lead to that hash or from a name to a repository id. Writing builds the record, stores it
 * and returns the hash, which store_repository_metadata_hash then publishes under the repository's
 * key. Loading goes the other way: address, record, fields. Both the address and the record are
 * looked for locally first and then at the remote. The key writes here need a write token.
 */
#include "vorn-revision/repository_metadata.hpp"

#include "facilities/text/hex.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/metadata/metadata_blob.hpp"
#include "vorn-storage/defragment.hpp"
#include "vorn-storage/fragment_engine.hpp"
#include "vorn-storage/metadata_keys.hpp"
#include "vorn-transport/repository_client.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;

namespace {

constexpr auto kMetadataKind =
    static_cast<std::uint32_t>(storage::MutableKeyType::repositoryMetadata);
constexpr auto kIdKind = static_cast<std::uint32_t>(storage::MutableKeyType::repositoryId);

// A view, not a copy: the string must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

storage::Partition partition_of(const RepositoryId& id) {
  storage::Partition p;
  p.bytes = id;
  return p;
}

}  // namespace

// Sets only the local store as target and needs no write token here. The hash it returns is not
// yet linked to the repository.
RepositoryResult<es::Hash> write_repository_blob(const Repository& r,
                                                 std::span<const std::uint8_t> record) {
  ContentWriter writer =
      [&](std::span<const std::uint8_t> bytes) -> std::expected<es::Address, es::TracedInternal> {
    storage::WriteRequest request;
    request.keep_local = true;
    request.target.local = r.immutable_store;
    request.target.partition = r.partition();
    // The record bytes are copied into a buffer of their own for the store call.
    auto out = storage::write_buffer_content(io::IoBytes::copy_of(bytes), request);
    if (!out) return std::unexpected(es::convert<es::TracedInternal>(std::move(out.error())));
    return out->address;
  };
  auto address = es::with_context<es::RepositoryError>(write_metadata_record(record, writer),
                                                       "writing metadata");
  if (!address) return std::unexpected(std::move(address.error()));
  return address->hash;
}

// The remote is turned off for the first read, so the fallback below runs only after the local
// store has failed.
RepositoryResult<MetadataBytes> read_repository_blob(const Repository& r, const es::Hash& hash) {
  storage::ReadContext ctx;
  ctx.use_remote = false;
  ctx.local = r.immutable_store;
  ctx.partition = r.partition();
  es::Address address;
  address.hash = hash;
  auto bytes = es::with_context<es::RepositoryError>(storage::read_content(ctx, address),
                                                     "reading metadata");
  if (!bytes) {
    // A record this copy never wrote (a fresh clone's) is the remote's; when the remote does
    // not have it either, the local failure is the answer.
    if (r.connection && r.connection->has_remote()) {
      // read_metadata_blob has already capped and validated this record, so it can be returned
      // without the checks below.
      if (auto remote = read_metadata_blob(r, hash)) return std::move(*remote);
    }
    return std::unexpected(std::move(bytes.error()));
  }
  // The local read sets no size limit in its context, so the limit is applied here, before the
  // bytes are copied and validated.
  if (bytes->size() > kMetadataLimit) {
    return std::unexpected(es::traced_error_from_message<es::RepositoryError>(
        "reading metadata: metadata size " + std::to_string(bytes->size()) + " exceeds " +
        std::to_string(kMetadataLimit) + " byte limit"));
  }
  MetadataBytes out(bytes->data(), bytes->data() + bytes->size());
  if (auto v =
          es::with_context<es::RepositoryError>(validate_metadata_record(out), "reading metadata");
      !v) {
    return std::unexpected(std::move(v.error()));
  }
  return out;
}

// The id goes into the key as hex text, not as raw bytes. Writer and reader both come through
// here; another form would give another key, and pointers already stored would not be found.
es::Hash repository_metadata_key(const RepositoryId& id) {
  const std::string text = facilities::text::hex_encode(id);
  return storage::derive_metadata_key(bytes_of("repository-metadata"), bytes_of(text));
}

// The name is used byte for byte, with no case folding or trimming here, so callers must pass the
// same spelling when storing and looking up.
es::Hash repository_name_key(std::string_view name) {
  return storage::derive_metadata_key(bytes_of("id"), bytes_of(name));
}

// Builds the record from an empty buffer, one entry at a time. The key names and types must match
// what load_repository_metadata asks for; the first entry that fails discards the whole record.
MetadataResult<MetadataBytes> repository_metadata_record(const RepositoryMetadata& m) {
  MetadataBytes record;
  record.reserve(65536);
  std::uint8_t created[8];
  // Lowest byte first, whatever the host's byte order: 0x0102 becomes 02 01 followed by six zero
  // bytes.
  for (int i = 0; i < 8; ++i) created[i] = static_cast<std::uint8_t>(m.created >> (8 * i));
  // The values are views into m and the local created buffer, so both must stay alive until the
  // loop is done.
  const std::pair<std::string_view, std::pair<std::span<const std::uint8_t>, MetadataValueType>>
      entries[] = {
          {"name", {bytes_of(m.name), MetadataValueType::Text}},
          {"description", {bytes_of(m.description), MetadataValueType::Text}},
          {"default-branch", {m.default_branch, MetadataValueType::Identifier}},
          {"default-branch-name", {bytes_of(m.default_branch_name), MetadataValueType::Text}},
          {"creator", {bytes_of(m.creator), MetadataValueType::Text}},
          {"created", {created, MetadataValueType::Unsigned64}},
      };
  for (auto& [key, value] : entries) {
    if (auto s =
            metadata_blob_set(record, key, value.first, static_cast<std::uint32_t>(value.second));
        !s) {
      return std::unexpected(std::move(s.error()));
    }
  }
  return record;
}

// Only stores the record. Until the caller passes the returned hash to
// store_repository_metadata_hash, load_repository_metadata_address does not find it through the
// local key.
RepositoryResult<es::Hash> write_repository_metadata(const Repository& r,
                                                     const RepositoryMetadata& m) {
  auto record = es::with_context<es::RepositoryError>(repository_metadata_record(m),
                                                      "Failed to store repository metadata");
  if (!record) return std::unexpected(std::move(record.error()));
  return es::with_context<es::RepositoryError>(write_repository_blob(r, *record),
                                               "Failed to store repository metadata");
}

RepositoryResult<void> store_repository_metadata_hash(const Repository& r, const es::Hash& hash) {
  // A repository whose store refuses writes answers as a server in maintenance would.
  if (!r.write_token) {
    return std::unexpected(es::RepositoryError::make(es::kinds::Maintenance{}));
  }
  return es::with_context<es::RepositoryError>(
      r.mutable_store->store(partition_of(r.repository_id),
                             repository_metadata_key(r.repository_id), hash, kMetadataKind),
      "Failed to store repository metadata");
}

// Lets a repository be found by name. The key is derived from the name alone, and its value is the
// id packed into a hash.
RepositoryResult<void> store_repository_id_for_name(const Repository& r, std::string_view name,
                                                    const RepositoryId& id) {
  if (!r.write_token) {
    return std::unexpected(es::RepositoryError::make(es::kinds::WriteRequired{}));
  }
  es::Hash value;
  // The id fills the front of the hash and the bytes behind it keep their default, so a reader
  // must take only as many bytes as an id has.
  std::copy(id.begin(), id.end(), value.bytes.begin());
  // Stored in the default partition and not the repository's own, since a lookup by name does not
  // yet have the id that partition_of needs.
  return es::with_context<es::RepositoryError>(
      r.mutable_store->store(storage::Partition{}, repository_name_key(name), value, kIdKind),
      "Failed to store repository metadata");
}

// A local pointer is returned at once and the remote is not asked. Otherwise the remote's answer
// is returned and also saved under the local key.
RepositoryResult<es::Hash> load_repository_metadata_address(const Repository& r) {
  auto local = es::with_context<es::RepositoryError>(
      r.mutable_store->get(partition_of(r.repository_id), repository_metadata_key(r.repository_id),
                           kMetadataKind),
      "Failed to load repository metadata");
  if (local) return *local;
  // The pointer is a cache of the remote's answer; any remote failure gives the local one.
  if (!r.connection) return std::unexpected(std::move(local.error()));
  auto connection = r.connection->connection();
  if (!connection) return std::unexpected(std::move(local.error()));
  auto client = (*connection)->repository_client();
  if (!client) return std::unexpected(std::move(local.error()));
  auto remote = transport::await_call(client->repository_get(r.repository_id, std::nullopt));
  if (!remote) return std::unexpected(std::move(local.error()));
  (void)store_repository_metadata_hash(r, remote->metadata);
  // The save above may fail, for instance without a write token. The answer still holds for this
  // call, and the next one has to ask the remote again.
  return remote->metadata;
}

// All six fields are required: one that cannot be read fails the whole load, and no half-filled
// struct is returned.
RepositoryResult<RepositoryMetadata> load_repository_metadata(const Repository& r,
                                                              const es::Hash& hash) {
  auto record =
      es::with_context<es::RepositoryError>(read_repository_blob(r, hash), "Repository not found");
  if (!record) return std::unexpected(std::move(record.error()));
  constexpr const char* kBad = "Failed to deserialize repository metadata";
  RepositoryMetadata out;
  // Shared by the four text fields, so that they all report a failure with the same context.
  auto text = [&](std::string_view key, std::string& into) -> RepositoryResult<void> {
    auto t = es::with_context<es::RepositoryError>(metadata_get_text(*record, key), kBad);
    if (!t) return std::unexpected(std::move(t.error()));
    // Copied, because the record the text comes from is gone once this function returns.
    into = std::string(*t);
    return {};
  };
  if (auto s = text("name", out.name); !s) return std::unexpected(std::move(s.error()));
  if (auto s = text("description", out.description); !s)
    return std::unexpected(std::move(s.error()));
  auto branch =
      es::with_context<es::RepositoryError>(metadata_get_bytes16(*record, "default-branch"), kBad);
  if (!branch) return std::unexpected(std::move(branch.error()));
  out.default_branch = *branch;
  if (auto s = text("default-branch-name", out.default_branch_name); !s)
    return std::unexpected(std::move(s.error()));
  if (auto s = text("creator", out.creator); !s) return std::unexpected(std::move(s.error()));
  auto created = es::with_context<es::RepositoryError>(metadata_get_u64(*record, "created"), kBad);
  if (!created) return std::unexpected(std::move(created.error()));
  out.created = *created;
  return out;
}

}  // namespace vorn::revision
