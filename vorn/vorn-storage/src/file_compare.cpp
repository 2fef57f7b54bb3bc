/*
 * Answers two questions about a file on disk: which content hash it has, and whether it equals the
 * content at a stored address. A file that fits in one fragment is read whole and hashed directly.
 * A larger one is first checked piece by piece against the stored fragment list, which settles a
 * match without cutting the file again. When the list is absent or gives no answer, the file is
 * chunked and hashed through the write path in address-only mode. Empty files are never hashed;
 * they stand for the all-zero hash.
 */
#include "vorn-storage/file_compare.hpp"

#include <deque>
#include <string>

#include "vorn-base/log.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-io/whole_file.hpp"
#include "vorn-storage/concurrency.hpp"
#include "vorn-storage/fragment_engine.hpp"
#include "vorn-storage/fragment_list.hpp"
#include "vorn-storage/hash.hpp"
#include "vorn-storage/range_read.hpp"
#include "vorn-storage/storage_utils.hpp"

namespace vorn::storage {

namespace rt = facilities::runtime;

namespace {

constexpr std::uint64_t kWindow = 524288;

// The error is first put into an expected of its own type so that with_context can convert it to
// StorageError and attach the text in one step. T only names the success type the caller returns.
template <class T, class E>
std::expected<T, StorageError> io_failed(E&& error, const std::string& context) {
  return error_set::with_context<StorageError>(
      std::expected<T, std::decay_t<E>>(std::unexpected(std::forward<E>(error))), context);
}

// The stored fragment under `address` as the comparison may use it: only local and remote
// lookups, no decoding, no check; a failure is no fragment.
std::optional<LoadedFragment> fetch_plain(const ReadContext& ctx, const Address& address) {
  ReadContext plain = ctx;
  plain.decompress = false;
  plain.verify = false;
  plain.local_cache = 0;
  auto r = read_fragment(plain, address);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Differs means a range of the file has another hash than its entry. Undecided means the list
// could not be followed to an answer, so callers must not read it as a mismatch.
enum class ListVerdict { Match = 0, Differs = 1, Undecided = 2 };

// An entry stores no end: its range runs to the start of the entry after it, or to the file length
// for the last one. Starts 0, 100 and 250 in a 400-byte file give the ranges 0-100, 100-250 and
// 250-400.
struct Entry {
  Hash hash;
  std::uint64_t start;
  std::uint32_t depth;  // how many lists deep the entry came from
};

// Compares the file with the entries of a stored list, expanding nested lists in place (at
// most as deep as the in-memory reassembly accepts, so a corrupt store cannot loop).
std::expected<ListVerdict, StorageError> compare_list_hashes(
    const ReadContext& ctx, const io::IoFile& file, const std::filesystem::path& path,
    std::uint64_t length, const FragmentListView& list, const Context& context) {
  std::deque<Entry> stack;
  for (std::size_t i = 0; i < list.size(); ++i) stack.push_back({list.hash(i), list.offset(i), 0});
  const std::uint64_t window = std::min(length, kWindow);
  // Room for two blocks, the one being hashed and the one read ahead. A file of at most kWindow
  // bytes needs just one, since a read from its start already reaches its end.
  MemoryPermit permit = acquire_memory(length > kWindow ? 2 * window : window);
  std::optional<ReadBlock> current;
  std::optional<std::pair<std::uint64_t, rt::JoinHandle<io::IoResult<ReadBlock>>>> ahead;
  // Returns the block beginning at `start`, taking over the read-ahead only if it began at exactly
  // that offset; any other pending read is detached and a new one spawned. In both cases `ahead`
  // is left empty, ready for the next one.
  auto read_at = [&](std::uint64_t start) -> std::expected<ReadBlock, StorageError> {
    rt::JoinHandle<io::IoResult<ReadBlock>> handle;
    if (ahead && ahead->first == start) {
      handle = std::move(ahead->second);
    } else {
      if (ahead) ahead->second.detach();
      handle = spawn_range_read(file, start, std::min(length - start, kWindow));
    }
    ahead.reset();
    auto joined = handle.join();
    // Two failures are nested here: the outer one is the task itself failing, the inner one is the
    // read reporting an I/O error.
    if (!joined)
      return std::unexpected(StorageError::from_message("hash compare read task failure"));
    if (!*joined)
      return io_failed<ReadBlock>(std::move(joined->error()), "read file: " + path.string());
    return std::move(**joined);
  };
  std::size_t index = 0;
  // The index moves on only after a range has matched. Expanding a nested list leaves it in place,
  // so the next pass looks at the first entry that was inserted.
  while (index < stack.size()) {
    const Entry e = stack[index];
    const std::uint64_t end = index + 1 < stack.size() ? stack[index + 1].start : length;
    // Offsets out of order would make the unsigned subtraction below wrap to a huge size.
    if (end < e.start) return ListVerdict::Undecided;
    // A range wider than one fragment cannot be a plain piece, so its hash must name another list.
    if (end - e.start > kFragmentSizeThreshold) {
      if (e.depth + 1 >= kMaxDefragmentDepth) return ListVerdict::Undecided;
      auto nested = fetch_plain(ctx, Address{e.hash, context});
      if (!nested) return ListVerdict::Undecided;
      if (!nested->header.fragmented()) {
        if (base::max_log_level() != base::kLogOff) {
          base::vorn_log(base::kLogError, "vorn_storage::write",
                         "Subfragment was not expected fragment list");
        }
        return ListVerdict::Undecided;
      }
      const IoBytes payload = align_payload(nested->payload);
      const FragmentListView sub(payload.span());
      std::vector<Entry> expanded;
      for (std::size_t i = 0; i < sub.size(); ++i) {
        // Nested offsets are used as they are, without adding the parent's start: the writer
        // slices sublists out of one full list, so their entries keep offsets counted from the
        // start of the whole content.
        expanded.push_back({sub.hash(i), sub.offset(i), e.depth + 1});
      }
      stack.erase(stack.begin() + static_cast<std::ptrdiff_t>(index));
      stack.insert(stack.begin() + static_cast<std::ptrdiff_t>(index), expanded.begin(),
                   expanded.end());
      continue;
    }
    // Together with the order check above this keeps e.start within the file, so `length - start`
    // in read_at cannot wrap.
    if (end > length) return ListVerdict::Undecided;
    // A block is kept for as long as it contains whole ranges; one that is only partly inside it
    // forces a new block starting at that entry.
    if (!current || e.start < current->base || end > current->base + current->bytes.size()) {
      auto block = read_at(e.start);
      if (!block) return std::unexpected(std::move(block.error()));
      current = std::move(*block);
      // Read ahead from the first entry this block does not reach.
      const std::uint64_t block_end = current->base + current->bytes.size();
      // The next block starts at an entry, not where this block ends, because each range is hashed
      // from a single block. With a block covering 0-524288 and entries at 450000 and 600000, the
      // first ends past the block, so the read ahead begins at 450000 and the bytes up to 524288
      // are read twice.
      for (std::size_t k = index; k < stack.size(); ++k) {
        const std::uint64_t k_end = k + 1 < stack.size() ? stack[k + 1].start : length;
        if (k_end <= block_end) continue;
        // An entry that still needs expanding is not read ahead, and one starting at or past the
        // end of the file would make the length below wrap.
        if (stack[k].start < length && k_end - stack[k].start <= kFragmentSizeThreshold) {
          ahead.emplace(
              stack[k].start,
              spawn_range_read(file, stack[k].start, std::min(length - stack[k].start, kWindow)));
        }
        break;
      }
    }
    if (content_hash(read_window(*current, e.start, end)) != e.hash) return ListVerdict::Differs;
    ++index;
  }
  if (ahead) ahead->second.detach();
  return ListVerdict::Match;
}

std::expected<io::IoFile, StorageError> open_for_compare(const ReadContext& ctx,
                                                         const std::filesystem::path& path) {
  return open_file_with_retry(path, ctx.clock ? *ctx.clock : rt::system_clock());
}

// For content above one fragment the result is the hash of the fragment list, not of the raw
// bytes, so it depends on where the chunker cuts. With address_only set, the engine returns each
// address before its store call, so nothing is written. The context becomes part of the address
// but does not enter the hash.
std::expected<Hash, StorageError> chunked_hash(const io::IoFile& file, std::uint64_t length,
                                               const Context& context) {
  WriteRequest req;
  req.context = context;
  req.address_only = true;
  auto r = write_file_content(file, length, req);
  if (!r) return std::unexpected(std::move(r.error()));
  return r->address.hash;
}

std::expected<Hash, StorageError> hash_file_inner(const ReadContext& ctx,
                                                  const std::filesystem::path& path,
                                                  std::optional<std::uint64_t> expected_size,
                                                  std::optional<Address> expected) {
  auto permit = acquire_file_permit();
  if (!permit) return io_failed<Hash>(std::move(permit.error()), "permit failed");
  // A file expected to be small is opened and read at once, its length taken from the open
  // file: a metadata read by path before the open costs as much as the read itself. A file that
  // cannot be opened, or that grew past one fragment, goes the long way below, which gives the
  // failures their texts.
  if (expected_size && *expected_size <= kFragmentSizeThreshold) {
    // The size reported is that of the whole file even when it exceeds the read limit, which is
    // how a file that has grown is noticed and sent on to the steps below.
    auto head = io::io_read_head(path, kFragmentSizeThreshold);
    if (head && head->size == 0) return Hash{};
    if (head && head->size <= kFragmentSizeThreshold) return content_hash(head->bytes.span());
  }
  auto meta = io::io_file_metadata(path);
  if (!meta)
    return io_failed<Hash>(std::move(meta.error()),
                           "failed to query file metadata: " + path.string());
  const std::uint64_t length = meta->len;
  if (length == 0) return Hash{};
  if (length <= kFragmentSizeThreshold) {
    auto bytes = io::io_read_file(path);
    if (!bytes) return io_failed<Hash>(std::move(bytes.error()), "read file: " + path.string());
    return content_hash(bytes->span());
  }
  std::optional<LoadedFragment> list;
  // The stored list is only a shortcut, so it is fetched only when the file can still be that
  // content: a non-zero hash and no conflicting size. A failed or unsuitable fetch just leaves
  // `list` empty.
  if (expected && !is_zero_hash(expected->hash) && (!expected_size || *expected_size == length)) {
    auto f = fetch_plain(ctx, *expected);
    if (f && f->header.fragmented() && f->header.size_content == length) list = std::move(f);
  }
  auto file = open_for_compare(ctx, path);
  if (!file) return std::unexpected(std::move(file.error()));
  // A list without a single whole entry would go through no comparison at all and come back as
  // Match.
  if (list && list->payload.size() >= kListEntrySize) {
    const IoBytes payload = align_payload(list->payload);
    auto v = compare_list_hashes(ctx, *file, path, length, FragmentListView(payload.span()),
                                 expected->context);
    if (!v) return std::unexpected(std::move(v.error()));
    // Only Match gives the hash without chunking. Differs is not enough here, unlike in
    // compare_inner, because the caller needs the file's actual hash.
    if (*v == ListVerdict::Match) return expected->hash;
  }
  return chunked_hash(*file, length, expected ? expected->context : Context{});
}

std::expected<bool, StorageError> compare_inner(const ReadContext& ctx,
                                                const std::filesystem::path& path,
                                                std::optional<std::uint64_t> expected_size,
                                                const Address& expected) {
  auto permit = acquire_file_permit();
  if (!permit) return io_failed<bool>(std::move(permit.error()), "permit failed");
  // A small file expected: one open gives its length and its bytes, where the path's metadata
  // and then a read of it took two lookups and two calls. A failed read here is passed over:
  // the steps below meet and report it as before.
  std::optional<io::IoHead> head;
  if (expected_size && *expected_size > 0 && *expected_size <= kFragmentSizeThreshold &&
      !is_zero_hash(expected.hash)) {
    // Reading no more than expected_size bytes is enough: if the file is longer, the size check
    // below returns false before the cut-off bytes could be hashed.
    if (auto read = io::io_read_head(path, *expected_size)) head = std::move(*read);
  }
  std::uint64_t length = 0;
  if (head) {
    length = head->size;
  } else {
    auto meta = io::io_file_metadata(path);
    if (!meta)
      return io_failed<bool>(std::move(meta.error()),
                             "failed to query file metadata: " + path.string());
    length = meta->len;
  }
  if (expected_size && *expected_size != length) return false;
  if (length == 0) return is_zero_hash(expected.hash);
  // The zero hash is reserved for empty content, so a file with bytes in it cannot match it.
  if (is_zero_hash(expected.hash)) return false;
  if (length <= kFragmentSizeThreshold) {
    IoBytes bytes;
    if (head) {
      bytes = std::move(head->bytes);
    } else {
      auto read = io::io_read_file(path);
      if (!read) return io_failed<bool>(std::move(read.error()), "read file: " + path.string());
      bytes = std::move(*read);
    }
    if (content_hash(bytes.span()) == expected.hash) return true;
    // Small content may still have been stored as a list.
    if (!ctx.local) return false;
    // The local entry's header can rule out a list cheaply: unless it is marked fragmented and has
    // the file's length, the direct hash mismatch above is final.
    auto entry = ctx.local->get(ctx.partition, expected);
    // An entry whose payload is not here says nothing of its shape: the fetch below decides.
    const bool payload_elsewhere =
        !entry && entry.error().kind() == error_set::Kind::PayloadNotFound;
    if (!payload_elsewhere &&
        (!entry || !entry->header.fragmented() || entry->header.size_content != length))
      return false;
  }
  auto fetched = fetch_plain(ctx, expected);
  // A stored size that differs from the file's settles the answer before the file is opened.
  if (fetched && fetched->header.size_content != length) return false;
  auto file = open_for_compare(ctx, path);
  if (!file) return std::unexpected(std::move(file.error()));
  if (fetched && fetched->header.fragmented()) {
    const IoBytes payload = align_payload(fetched->payload);
    auto v = compare_list_hashes(ctx, *file, path, length, FragmentListView(payload.span()),
                                 expected.context);
    if (!v) return std::unexpected(std::move(v.error()));
    if (*v == ListVerdict::Match) return true;
    // One differing range is enough for a yes-or-no answer, while Undecided falls through to the
    // steps below.
    if (*v == ListVerdict::Differs) return false;
  }
  // A small file's direct hash has already failed to match, and no list confirmed it. Only larger
  // files go on to be chunked.
  if (length <= kFragmentSizeThreshold) return false;
  auto h = chunked_hash(*file, length, expected.context);
  if (!h) return std::unexpected(std::move(h.error()));
  return *h == expected.hash;
}

}  // namespace

std::expected<Hash, StorageError> hash_file(const ReadContext& ctx,
                                            const std::filesystem::path& path,
                                            std::optional<std::uint64_t> expected_size,
                                            std::optional<Address> expected_address) {
  return error_set::with_context<StorageError>(
      hash_file_inner(ctx, path, expected_size, expected_address), "hashing file");
}

std::expected<bool, StorageError> compare_file_with_stored(
    const ReadContext& ctx, const std::filesystem::path& path,
    std::optional<std::uint64_t> expected_size, const Address& expected_address) {
  return error_set::with_context<StorageError>(
      compare_inner(ctx, path, expected_size, expected_address),
      "comparing file against stored content");
}

// Sizes are compared first, so differing ones give Different even without a working tree. An error
// is returned only for the absent tree path; a comparison that fails becomes Failed and its error
// text is dropped. As node_size is passed on as the expected size, a file that has changed length
// since disk_size was taken still comes out as Different.
std::expected<FileComparison, StorageError> compare_node_with_file(
    const ReadContext& ctx, const std::optional<std::filesystem::path>& working_tree,
    std::uint64_t disk_size, std::uint64_t node_size, const Address& node_address,
    const std::filesystem::path& relative_path) {
  if (disk_size != node_size) return FileComparison::Different;
  if (!working_tree) {
    return std::unexpected(
        StorageError::from_message("repository context has no working-tree path"));
  }
  auto r = compare_file_with_stored(ctx, *working_tree / relative_path, node_size, node_address);
  if (!r) return FileComparison::Failed;
  return *r ? FileComparison::Same : FileComparison::Different;
}

}  // namespace vorn::storage
