/*
 * Reads and writes metadata records as immutable content addressed by hash. A read is capped in
 * size and validated before the record is handed out. A write passes through
 * write_metadata_record, which gets a callback that does the storing, and only the hash of the
 * resulting address is returned.
 */
#include "vorn-revision/metadata/metadata_blob.hpp"

#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"

namespace vorn::revision {
namespace es = error_set;

std::expected<MetadataBytes, es::MetadataError> read_metadata_blob(const Repository& repository,
                                                                   const es::Hash& hash) {
  auto options = state_block_read_options(repository);
  options.max_size = kMetadataLimit;
  options.flags[4] = 1;
  auto bytes = es::with_context<es::MetadataError>(
      read_immutable_data(repository, state_content_address(hash), options), "reading metadata");
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  MetadataBytes record(bytes->data(), bytes->data() + bytes->size());
  if (auto valid = validate_metadata_record(record); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return record;
}

std::expected<es::Hash, es::MetadataError> write_metadata_blob(
    const Repository& repository, std::span<const std::uint8_t> record) {
  // Captures the repository by reference, which is fine because the writer is used only within
  // this call. It also converts the store's error to the type the callback must return.
  ContentWriter writer =
      [&](std::span<const std::uint8_t> bytes) -> std::expected<es::Address, es::TracedInternal> {
    auto written = write_immutable_content(repository, bytes,
                                           state_write_flags(repository, kStateBlockWriteFlags));
    if (!written)
      return std::unexpected(es::convert<es::TracedInternal>(std::move(written.error())));
    return *written;
  };
  auto address = write_metadata_record(record, writer);
  if (!address) {
    // For an oversized record the error is passed on as it is; other failures gain the "writing
    // metadata" context.
    if (record.size() > kMetadataLimit) return std::unexpected(std::move(address.error()));
    return std::unexpected(
        error_with_context<es::MetadataError>(std::move(address.error()), "writing metadata"));
  }
  return address->hash;
}

}  // namespace vorn::revision
