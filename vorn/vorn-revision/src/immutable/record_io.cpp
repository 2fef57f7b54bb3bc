/*
 * Reads and writes a repository's immutable records through the fragment store, with the remote
 * attached only where it is wanted. Reads are layered: the boxed reader calls the reader into a
 * caller's buffer, which calls the general one, and each layer adds its own check or allocation.
 * StateReadOptions carries its switches as positional flag bytes, which are translated to named
 * storage options in a single function.
 */
#include "vorn-revision/immutable/record_io.hpp"

#include <string>

#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/immutable/remote_session.hpp"
#include "vorn-storage/fragment_engine.hpp"
#include "vorn-storage/immutable_read.hpp"

namespace vorn::revision {
namespace es = error_set;

namespace {

// Defines what each flag position means; nonzero is on. Code below sets flags by index, so
// reordering these lines or the positions means changing both.
storage::ReadOptions storage_options(const StateReadOptions& options) {
  storage::ReadOptions o;
  o.max_size = options.max_size;
  o.decompress = options.flags[0] != 0;
  o.verify_hash = options.flags[1] != 0;
  o.use_local = options.flags[2] != 0;
  o.use_remote = options.flags[3] != 0;
  o.write_back = options.flags[4] != 0;
  o.write_in_place = options.flags[5] != 0;
  o.sync_file = options.flags[6] != 0;
  o.alt_read = options.flags[7] != 0;
  return o;
}

}  // namespace

// With direct_write set, the upload bit is cleared and the other bits pass through unchanged.
std::uint64_t state_write_flags(const Repository& repository, std::uint64_t flags) {
  return repository.direct_write ? (flags & ~kWriteFlagUpload) : flags;
}

StateReadOptions state_block_read_options(const Repository& repository) {
  StateReadOptions options;
  // Decompression, hash checking and both local and remote reading start switched on; the lines
  // below settle write-back, in-place writing and file syncing.
  options.flags = {1, 1, 1, 1, 0, 0, 0, 0};
  options.flags[4] = repository.no_cache ? 0 : 1;
  options.flags[5] = repository.flag_c ? 1 : 0;
  auto context = current_execution_context();
  // Without a current execution context, syncing stays off.
  options.flags[6] = context && context->read_sync ? 1 : 0;
  return options;
}

std::shared_ptr<storage::SessionCell> immutable_remote(const Repository& repository) {
  return lazy_remote_session(repository);
}

// Builds the context without connecting: the remote is an existing cell, a pending one that
// connects later, or null when the repository has no remote.
storage::ReadContext state_read_context(const Repository& repository,
                                        const StateReadOptions& options) {
  storage::ReadContext handle;
  handle.local = repository.immutable_store;
  handle.partition = repository.partition();
  handle.remote = immutable_remote(repository);
  return storage::read_context_for(handle, storage_options(options));
}

// Stores content locally, and remotely too if the upload bit is set, and returns its address. The
// flags are taken as given, so a caller that wants the direct_write rule must pass them through
// state_write_flags first.
std::expected<Address, ImmutableDataError> write_immutable_content(
    const Repository& repository, std::span<const std::uint8_t> content, std::uint64_t flags,
    const es::Context& context) {
  storage::WriteRequest request;
  request.context = context;
  request.keep_local = true;
  request.target.local = repository.immutable_store;
  request.target.partition = repository.partition();
  if ((flags & kWriteFlagUpload) != 0) request.target.remote = immutable_remote(repository);
  // The fragment engine keeps what it stores; a view of the caller's record is copied once.
  auto written = es::with_context<ImmutableDataError>(
      storage::write_buffer_content(io::IoBytes::copy_of(content), request),
      "writing immutable content");
  if (!written) return std::unexpected(std::move(written.error()));
  return written->address;
}

// A zero hash stands for empty content and succeeds without touching any store.
std::expected<io::IoBytes, ImmutableDataError> read_immutable_data(
    const Repository& repository, const Address& address, const StateReadOptions& options) {
  if (storage::is_zero_hash(address.hash)) return io::IoBytes();
  auto content = storage::read_immutable_data(state_read_context(repository, options), address,
                                              storage_options(options));
  if (!content) return std::unexpected(es::convert<ImmutableDataError>(std::move(content.error())));
  return *std::move(content);
}

// Requires the record to be exactly as long as out, and leaves out untouched on failure. The
// error's second field is set only for a length mismatch: reading an 80-byte record into 64 bytes
// reports 80, while a failed read reports no size. A zero address yields 0 bytes, so it mismatches
// any non-empty buffer.
std::expected<void, RecordReadError> read_immutable_into(const Repository& repository,
                                                         const Address& address,
                                                         const StateReadOptions& options,
                                                         std::span<std::uint8_t> out) {
  auto content = read_immutable_data(repository, address, options);
  if (!content) return std::unexpected(RecordReadError{std::move(content.error()), std::nullopt});
  if (content->size() != out.size()) {
    return std::unexpected(RecordReadError{
        ImmutableDataError::from_string("unexpected size: slice " + std::to_string(out.size()) +
                                        " vs decompressed " + std::to_string(content->size())),
        content->size()});
  }
  std::memcpy(out.data(), content->data(), out.size());
  return {};
}

std::expected<BoxedRecord, RecordReadError> read_fixed_record_boxed(const Repository& repository,
                                                                    const Address& address,
                                                                    StateReadOptions options,
                                                                    std::size_t size,
                                                                    bool write_back) {
  // The options were passed by value, so forcing these two positions overrides the caller's choice
  // for this read alone.
  options.flags[7] = 1;
  options.flags[4] = write_back ? 1 : 0;
  BoxedRecord record;
  record.size = size;
  // Whole 64-bit words give the record 8-byte alignment. The count rounds up, so a size of 20
  // takes 3 words, while record.size stays 20.
  record.words = std::make_unique<std::uint64_t[]>((size + 7) / 8);
  auto read = read_immutable_into(repository, address, options, record.bytes());
  if (!read) return std::unexpected(std::move(read.error()));
  return record;
}

}  // namespace vorn::revision
