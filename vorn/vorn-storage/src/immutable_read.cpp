/*
 * Reads one stored item by address, into a buffer it returns or into one the caller supplies. Both
 * reads derive a context from the options, fetch the root fragment, hold its content size against
 * the limit and clamp the range. The bytes then come from the root itself or, when the root is a
 * list, from its pieces reassembled into one allocation. Errors leave through one wrapper that
 * adds the call site. A fixed-size block reader builds on the second read, and a separate helper
 * pads bytes to whole 32-byte items.
 */
#include "vorn-storage/immutable_read.hpp"

#include <string.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "vorn-base/fatal.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-storage/compress.hpp"
#include "vorn-storage/defragment.hpp"

namespace vorn::storage {

namespace {

constexpr char kContext[] = "reading immutable data";

template <class T>
std::expected<T, StorageError> with_read_context(std::expected<T, StorageError>&& r,
                                                 const std::source_location& site) {
  if (r) return r;
  return error_set::with_context<StorageError>(std::move(r), kContext, site);
}

std::unexpected<StorageError> fail(std::string message) {
  return std::unexpected(StorageError::from_string(std::move(message)));
}

std::string unexpected_size(std::size_t slice, const char* what, std::uint64_t other) {
  return "unexpected size: slice " + std::to_string(slice) + " vs " + what + " " +
         std::to_string(other);
}

struct Fetched {
  LoadedFragment fragment;
  std::uint64_t from = 0;
  std::uint64_t to = 0;
};

// Steps shared by both reads: the fetch, the size limit and the range cut.
std::expected<Fetched, StorageError> fetch_range(const ReadContext& context, const Address& address,
                                                 const ReadOptions& options,
                                                 std::optional<ContentRange> range) {
  auto fragment = read_fragment(context, address);
  if (!fragment) return std::unexpected(std::move(fragment.error()));
  // The limit is held against the whole content, not the requested range: 10 bytes of a 5000-byte
  // item still fail with a max of 1000.
  const std::uint64_t n = fragment->header.size_content;
  if (options.max_size && n > *options.max_size) {
    return fail("fragment size_content " + std::to_string(n) + " exceeds caller-supplied max " +
                std::to_string(*options.max_size));
  }
  Fetched out{std::move(*fragment), 0, n};
  // Both ends are clamped and the end never falls below the start, so to - from cannot wrap. With
  // n = 100, 40..500 becomes 40..100, 150..200 becomes 100..100 and 60..20 becomes 60..60; the
  // last two are empty reads, not errors.
  if (range) {
    out.from = std::min(range->start, n);
    out.to = std::max(std::min(range->end, n), out.from);
  }
  return out;
}

// Reassembles [from, to) of a list into one allocation of that size.
std::expected<IoBytes, StorageError> reassemble(const ReadContext& context, const Address& address,
                                                const LoadedFragment& list, std::uint64_t from,
                                                std::uint64_t to) {
  OutputBuffer whole = OutputBuffer::allocate(to - from);
  {
    // This piece lives only in the inner block, so it is gone before whole is asked to give its
    // bytes back.
    OutputBuffer parts = whole.split_tail(to - from);
    auto r = defragment_into_buffer(context, address, list, from, to, parts);
    if (!r) return std::unexpected(std::move(r.error()));
  }
  auto bytes = whole.reclaim();
  if (!bytes) return fail("failed to reclaim buffer after defragmenting");
  return std::move(*bytes);
}

}  // namespace

// Works on a copy, so the caller's handle is untouched and fields not set here carry over from it.
ReadContext read_context_for(const ReadContext& handle, const ReadOptions& options) {
  ReadContext c = handle;
  c.decompress = options.decompress;
  c.verify = options.verify_hash;
  c.use_local = options.use_local;
  c.use_remote = options.use_remote;
  c.local_cache = options.write_back ? 1 : 0;
  c.streaming = options.alt_read;
  return c;
}

std::expected<IoBytes, StorageError> read_immutable_data(const ReadContext& handle,
                                                         const Address& address,
                                                         const ReadOptions& options,
                                                         std::optional<ContentRange> range,
                                                         std::source_location site) {
  ReadContext context = read_context_for(handle, options);
  // Decoding is asked for whatever the options say, since the range counts content bytes and is
  // sliced straight from the payload.
  context.decompress = true;
  auto run = [&]() -> std::expected<IoBytes, StorageError> {
    auto got = fetch_range(context, address, options, range);
    if (!got) return std::unexpected(std::move(got.error()));
    if (got->from == got->to) return IoBytes{};
    if (!got->fragment.header.fragmented())
      return got->fragment.payload.slice(got->from, got->to - got->from);
    return reassemble(context, address, got->fragment, got->from, got->to);
  };
  return with_read_context(run(), site);
}

// The buffer must be exactly as long as the clamped range; a larger one is refused too. Unlike the
// read above, this one respects options.decompress for the root, so the root may arrive compressed
// and is then decoded here before the range is cut.
std::expected<void, StorageError> read_immutable_data_into(
    const ReadContext& handle, const Address& address, const ReadOptions& options,
    std::optional<ContentRange> range, std::span<std::uint8_t> out, std::source_location site) {
  const ReadContext context = read_context_for(handle, options);
  auto run = [&]() -> std::expected<void, StorageError> {
    auto got = fetch_range(context, address, options, range);
    if (!got) return std::unexpected(std::move(got.error()));
    const std::uint64_t len = got->to - got->from;
    // An empty range succeeds before the size check and leaves out as it was.
    if (len == 0) return {};
    if (out.size() != len) return fail(unexpected_size(out.size(), "range", len));
    LoadedFragment& fragment = got->fragment;
    if (fragment.header.compressed()) {
      auto decoded = decompress_fragment(fragment.header, fragment.payload.span());
      if (!decoded) {
        return error_set::with_context<StorageError>(
            std::expected<void, StorageError>(std::unexpected(std::move(decoded.error()))),
            "decompress failed");
      }
      // The header is looked at again after decoding: plain content is copied at once, while a
      // list falls through to the reassembly below.
      fragment = std::move(*decoded);
      if (!fragment.header.fragmented()) {
        const IoBytes piece = fragment.payload.slice(got->from, len);
        if (piece.size() != out.size())
          return fail(unexpected_size(out.size(), "decompressed", piece.size()));
        std::memcpy(out.data(), piece.data(), piece.size());
        return {};
      }
    }
    if (fragment.header.fragmented()) {
      // The pieces of a list are always decoded, whatever the caller asked of the root.
      ReadContext decoding = context;
      decoding.decompress = true;
      auto whole = reassemble(decoding, address, fragment, got->from, got->to);
      if (!whole) return std::unexpected(std::move(whole.error()));
      if (whole->size() != out.size())
        return fail(unexpected_size(out.size(), "content", whole->size()));
      std::memcpy(out.data(), whole->data(), whole->size());
      return {};
    }
    const IoBytes piece = fragment.payload.slice(got->from, len);
    if (piece.size() != out.size())
      return fail(unexpected_size(out.size(), "buffer", piece.size()));
    std::memcpy(out.data(), piece.data(), piece.size());
    return {};
  };
  return with_read_context(run(), site);
}

// An item without content gives a block of zeros. Any other content must fill the block exactly:
// more fails the size limit, less fails the size check of the read.
std::expected<std::vector<std::uint8_t>, StorageError> read_legacy_node_block(
    const ReadContext& handle, const Address& address, bool write_back) {
  std::vector<std::uint8_t> block(kLegacyNodeBlockSize, 0);
  ReadOptions options;
  options.write_back = write_back;
  options.alt_read = true;
  options.max_size = kLegacyNodeBlockSize;
  auto r = read_immutable_data_into(handle, address, options, std::nullopt, block);
  if (!r) {
    // The buffer may hold part of a node block: it is wiped before it goes.
    ::explicit_bzero(block.data(), block.size());
    return std::unexpected(std::move(r.error()));
  }
  return block;
}

// With count 2, 40 source bytes give 64 bytes, the last 24 zero. The first check must come first,
// as it keeps count * 32 in the second from wrapping.
std::vector<std::uint8_t> typed_bytes_from(std::span<const std::uint8_t> source,
                                           std::size_t count) {
  if (count > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()) / 32)
    base::fatal_error("typed bytes: item count too large");
  if (source.size() > count * 32) base::fatal_error("typed bytes: source longer than its items");
  std::vector<std::uint8_t> out(count * 32, 0);
  if (!source.empty()) std::memcpy(out.data(), source.data(), source.size());
  return out;
}

}  // namespace vorn::storage
