/*
 * Reads and writes file content as it was at a revision or at a content address. Content never
 * comes back from the library in memory: it is written to a uniquely named file in a folder
 * private to the user, read from there and removed on scope exit. Heads of large files are taken
 * as a byte range from the opened store, which spares writing the whole file; the rest goes
 * through a full file write. Revisions are resolved first, so "HEAD" works wherever a revision is
 * taken, and size caps are applied before bytes are loaded.
 */
#include "qm2-vorn/ops/file_content.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include "facilities/text/hex.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "facilities/text/uuid.hpp"
#include "qm2-vcs/vcs_kind.hpp"
#include "qm2-vorn/backend/call_globals.hpp"
#include "qm2-vorn/backend/event_fields.hpp"
#include "qm2-vorn/ops/revision_queries.hpp"
#include "qm2-vorn/ops/store_flush.hpp"
#include "vorn/file_write.hpp"
#include "vorn/storage_get_file.hpp"

namespace qm2::vorn_backend {

namespace fs = std::filesystem;

namespace {

// Wraps a failure found by this code itself, as opposed to io_error, which carries a system error
// code.
vcs::VcsErrorKind internal(std::string text) {
  return vcs::VcsErrorKind{vcs::VcsErrorKind::Internal{std::move(text)}};
}
vcs::VcsErrorKind io_error(std::error_code code, std::string text = {}) {
  return vcs::VcsErrorKind{vcs::VcsErrorKind::Io{vcs::IoFailure{code, std::move(text)}}};
}
// Reads errno, so it has to be called before any other system call can overwrite it.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Removes the file on every way out of its scope; a failed removal is ignored.
struct RemovedOnExit {
  fs::path path;
  ~RemovedOnExit() {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
};

// Reads up to `limit` bytes from the start of a file; a shorter file gives what it has. The buffer
// is allocated at the full limit beforehand, so callers with a large or open-ended limit must
// first lower it to the file's size, as write_out does. O_NOFOLLOW makes the open fail when the
// last part of the path is a symbolic link.
std::expected<std::vector<std::uint8_t>, vcs::VcsErrorKind> read_head(const fs::path& path,
                                                                      std::uint64_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(io_error(last_error()));
  std::vector<std::uint8_t> bytes(limit);
  std::uint64_t got = 0;
  while (got < limit) {
    const ssize_t n = ::read(fd, bytes.data() + got, limit - got);
    // A read broken off by a signal has transferred nothing and is simply made again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is kept before the close, which may set errno anew.
      const auto error = last_error();
      ::close(fd);
      return std::unexpected(io_error(error));
    }
    // End of file before the limit: the resize below then cuts the buffer to what was read.
    if (n == 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  bytes.resize(got);
  return bytes;
}

// A whole read that would hold more than the caller can use is refused before it is made.
std::expected<void, vcs::VcsErrorKind> within_cap(std::uint64_t size, std::uint64_t max_size) {
  if (size <= max_size) return {};
  return std::unexpected(internal("file too large to read: " + std::to_string(size) +
                                  " bytes, at most " + std::to_string(max_size)));
}

std::expected<std::uint64_t, vcs::VcsErrorKind> size_of(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected(io_error(ec));
  return size;
}

// One range read: at most `length` (> 0) bytes from the start of the content at `address`,
// written to `out`.
struct RangeRead {
  vorn::error_set::Address address;
  fs::path out;
};

// Runs the range reads straight from the store in one pass: no more than `length` bytes of a
// content are ever written out. The pass's events (one "storageGetItemComplete" per read,
// its "id" the read's position).
std::expected<EventList, vcs::VcsErrorKind> store_ranges_to(const fs::path& root,
                                                            const vorn::VornCallGlobals& globals,
                                                            const std::vector<RangeRead>& reads,
                                                            std::uint64_t length,
                                                            const OpContext& ctx) {
  // The store addresses content by partition as well as hash, and the partition is the
  // repository's own id. Without a readable id no range can be asked for.
  const auto id = read_repository_id(root);
  std::array<std::uint8_t, 16> partition{};
  if (!id || !facilities::text::hex_decode_into(*id, partition))
    return std::unexpected(internal("no repository id in " + root.string()));
  vorn::VornStorageGetFileArgs args;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    vorn::VornStorageGetFileItem item;
    // The position goes out as the item's id and comes back in its completion event, which is how
    // read_local_heads matches results to reads.
    item.id = i;
    item.partition = partition;
    item.address = reads[i].address;
    item.path = reads[i].out.string();
    item.length = length;
    args.items.push_back(std::move(item));
  }
  // The items are complete before the store is opened, so the handle is needed only for the read
  // itself.
  auto opened = storage_open(root, globals, ctx);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const auto handle = opened_store_handle(*opened);
  if (!handle) return std::unexpected(internal("the store opened without a handle"));
  args.handle = *handle;
  // The close follows the read whatever its outcome, and its own result is ignored: the read's
  // events or error are what the caller needs.
  auto read = run_backend_op("storage-get-file-range", globals, std::move(args), ctx);
  (void)storage_close(*handle, globals, ctx);
  return read;
}

// The single-read form: success of the pass is all it reports, and the events with their per-item
// results are dropped.
std::expected<void, vcs::VcsErrorKind> store_range_to(const fs::path& root,
                                                      const vorn::VornCallGlobals& globals,
                                                      const vorn::error_set::Address& address,
                                                      std::uint64_t length, const fs::path& out,
                                                      const OpContext& ctx) {
  auto read = store_ranges_to(root, globals, {{address, out}}, length, ctx);
  if (!read) return std::unexpected(std::move(read.error()));
  return {};
}

// The fast way: the head straight from the store by the file's content address.
std::optional<FileHead> head_from_store(const fs::path& root, std::string_view identity,
                                        const StateDumpEntry& entry, std::uint64_t wanted,
                                        const OpContext& ctx) {
  // Each failure from here on gives nullopt rather than an error, since the caller can still take
  // the slow way.
  auto out = temp_blob_path();
  if (!out) return std::nullopt;
  RemovedOnExit cleanup{*out};
  vorn::error_set::Address address;
  if (!facilities::text::hex_decode_into(*entry.hash, address.hash.bytes)) return std::nullopt;
  if (!store_range_to(root, new_call_globals_flagged(root, identity), address, wanted, *out, ctx))
    return std::nullopt;
  // One byte more than wanted is asked for, so that a file of the wrong length shows either way.
  // With wanted = 100, a file of 100 bytes passes, while 99 or 101 bytes send the caller to the
  // slow way.
  auto bytes = read_head(*out, wanted + 1);
  if (!bytes || bytes->size() != wanted) return std::nullopt;
  return FileHead{std::move(*bytes), entry.size};
}

// "<64 hex>" or "<64 hex>-<32 hex>", either case.
std::optional<vorn::error_set::Address> parse_content_address(std::string_view text) {
  vorn::error_set::Address address;
  // Without a dash, find gives npos and substr(0, npos) is the whole text; the context then stays
  // as the address was made.
  const auto dash = text.find('-');
  if (!facilities::text::hex_decode_into(text.substr(0, dash), address.hash.bytes))
    return std::nullopt;
  if (dash != std::string_view::npos &&
      !facilities::text::hex_decode_into(text.substr(dash + 1), address.context.bytes))
    return std::nullopt;
  return address;
}

}  // namespace

// Asks for the whole tree offline first and with server access only when that fails. The revision
// is resolved once, so both tries look at the same one even if HEAD moves between them.
std::expected<std::vector<StateDumpEntry>, vcs::VcsErrorKind> dump_tree_at_rev(
    const fs::path& root, std::string_view identity, std::string_view revision,
    const OpContext& ctx) {
  auto resolved = resolve_local_head(root, identity, revision, ctx);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  if (auto offline = dump_at_rev(new_call_globals_flagged(root, identity), *resolved, ctx))
    return offline;
  return dump_at_rev(new_call_globals(root, identity), *resolved, ctx);
}

std::expected<std::optional<StateDumpEntry>, vcs::VcsErrorKind> file_entry_at_rev(
    const fs::path& root, std::string_view identity, std::string_view revision,
    const fs::path& path, const OpContext& ctx) {
  auto resolved = resolve_local_head(root, identity, revision, ctx);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // Only the outer result is tested. An offline run that succeeds without an entry is a final
  // answer and does not lead to the second run.
  if (auto offline =
          dump_for_path(new_call_globals_flagged(root, identity), root, *resolved, path, ctx))
    return offline;
  return dump_for_path(new_call_globals(root, identity), root, *resolved, path, ctx);
}

// Gives the per-user folder that holds the temporary content, making it when it is not there. For
// user id 1000 and no TMPDIR it is /tmp/qm2-vorn-1000.
std::expected<fs::path, vcs::VcsErrorKind> private_blob_folder() {
  const char* tmp = std::getenv("TMPDIR");
  // A relative TMPDIR is ignored: it would depend on the current folder, and the library is handed
  // the path as text.
  const fs::path base = tmp && tmp[0] == '/' ? fs::path(tmp) : fs::path("/tmp");
  const fs::path folder = base / ("qm2-vorn-" + std::to_string(::geteuid()));
  // A folder that exists already is no failure, but nothing is known of its owner or mode yet,
  // hence the checks below.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(io_error(last_error(), "cannot make " + folder.string()));
  // lstat looks at the name itself, so a symbolic link is refused as not a folder, even one that
  // points to a folder.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(io_error(last_error()));
  // Any permission for group or others refuses the folder: 0700 & 077 is 0, but 0750 & 077 is 050.
  // Content of the repository would otherwise lie where other users might list or read it.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return std::unexpected(
        internal(folder.string() + " is not a private folder of this user; content not read"));
  return folder;
}

// Only makes a name; no file is created. The random part keeps concurrent reads apart, and the
// caller has to see to the removal, usually with RemovedOnExit.
std::expected<fs::path, vcs::VcsErrorKind> temp_blob_path() {
  auto folder = private_blob_folder();
  if (!folder) return std::unexpected(std::move(folder.error()));
  return *folder / ("qm2-vorn-blob-" +
                    facilities::text::uuid_to_string(facilities::text::uuid_v4()) + ".tmp");
}

// The id as hex text, or nullopt when there is no workspace marker or the id file is empty,
// unreadable or too large.
std::optional<std::string> read_repository_id(const fs::path& root) {
  const auto marker = vcs::find_workspace_marker(root);
  if (!marker) return std::nullopt;
  // An id is 16 bytes; what is far larger, or not a file to read at all (a folder where the
  // file belongs), is no id.
  constexpr std::uint64_t kMostIdBytes = 4096;
  // Reading one byte past the limit tells a file of exactly 4096 bytes from a larger one without
  // reading the rest.
  auto bytes = read_head(*marker / "id", kMostIdBytes + 1);
  if (!bytes || bytes->empty() || bytes->size() > kMostIdBytes) return std::nullopt;
  return facilities::text::hex_encode(std::span<const std::uint8_t>(*bytes));
}

namespace {

// The slow way: the whole file written out under `key`, read back whole or its head (with
// `whole_only`, a file larger than `limit` is refused unread).
std::expected<std::pair<std::vector<std::uint8_t>, std::uint64_t>, vcs::VcsErrorKind> write_out(
    BackendOpKey key, const fs::path& root, std::string_view identity, std::string_view revision,
    const fs::path& path, std::uint64_t limit, const OpContext& ctx, bool whole_only = false) {
  // The pair returned is the bytes read and the full size of the file, which differ when only the
  // head was read.
  auto resolved = resolve_local_head(root, identity, revision, ctx);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto out = temp_blob_path();
  if (!out) return std::unexpected(std::move(out.error()));
  // Set up before the run, so that partial output of a failed write goes as well.
  RemovedOnExit cleanup{*out};
  vorn::VornFileWriteArgs args;
  // A relative path is taken from the repository root, not from the current folder.
  args.path = facilities::text::path_to_utf8_lossy(path.is_absolute() ? path : root / path);
  args.revision = *resolved;
  args.output = out->string();
  auto written = run_backend_op(key, new_call_globals(root, identity), std::move(args), ctx);
  if (!written) return std::unexpected(std::move(written.error()));
  auto size = size_of(*out);
  if (!size) return std::unexpected(std::move(size.error()));
  // Without `whole_only` a large file is no error: the caller gets its head and learns the true
  // size from the pair.
  if (whole_only)
    if (auto fits = within_cap(*size, limit); !fits)
      return std::unexpected(std::move(fits.error()));
  // The smaller of the two matters for memory: read_head allocates its limit at once, and an
  // uncapped caller passes the largest 64-bit number.
  auto bytes = read_head(*out, std::min(*size, limit));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::pair{std::move(*bytes), *size};
}

}  // namespace

// Writes to a path the caller chose. That file is the caller's own, so no removal is set up for it
// here.
std::expected<void, vcs::VcsErrorKind> write_file_at_rev(
    const fs::path& root, std::string_view identity, std::string_view revision,
    const fs::path& path, const fs::path& destination, const OpContext& ctx) {
  auto resolved = resolve_local_head(root, identity, revision, ctx);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  vorn::VornFileWriteArgs args;
  args.path = facilities::text::path_to_utf8_lossy(path.is_absolute() ? path : root / path);
  args.revision = *resolved;
  args.output = destination.string();
  auto written =
      run_backend_op("file-write", new_call_globals(root, identity), std::move(args), ctx);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

std::expected<std::vector<std::uint8_t>, vcs::VcsErrorKind> read_file_at_revision(
    const fs::path& root, std::string_view identity, std::string_view revision,
    const fs::path& path, std::uint64_t max_size) {
  const OpContext ctx = fresh_op_context();
  // The size the revision records is checked first: a file over the cap is refused before a
  // byte of it is written out. Without a recorded size the written file's is checked.
  if (max_size != std::numeric_limits<std::uint64_t>::max()) {
    // A failed lookup is not reported here. The read goes on, and write_out either meets the same
    // trouble or checks the written size.
    if (auto entry = file_entry_at_rev(root, identity, revision, path, ctx);
        entry && *entry && (*entry)->is_file())
      if (auto fits = within_cap((*entry)->size, max_size); !fits)
        return std::unexpected(std::move(fits.error()));
  }
  // The cap serves twice in this call: as the size above which the file is refused and as the
  // bound of the read.
  auto whole = write_out("file-write", root, identity, revision, path, max_size, ctx, true);
  if (!whole) return std::unexpected(std::move(whole.error()));
  return std::move(whole->first);
}

// Reads content by its address, with no revision or path. Uncapped, it is written out whole by the
// file write; capped, it is read as a range, which needs the address parsed first.
std::expected<std::vector<std::uint8_t>, vcs::VcsErrorKind> read_content_at_address(
    const fs::path& root, std::string_view identity, std::string_view address,
    std::uint64_t max_size) {
  auto out = temp_blob_path();
  if (!out) return std::unexpected(std::move(out.error()));
  RemovedOnExit cleanup{*out};
  const OpContext ctx = fresh_op_context();
  if (max_size == std::numeric_limits<std::uint64_t>::max()) {
    vorn::VornFileWriteArgs args;
    args.address = std::string(address);
    args.output = out->string();
    auto written = run_backend_op("file-write-address", new_call_globals(root, identity),
                                  std::move(args), ctx);
    if (!written) return std::unexpected(std::move(written.error()));
  } else {
    // An address brings no recorded size along, so the store is asked for one byte past the
    // cap: a file over it is refused after at most that much was written, never whole. The
    // store is read offline first, then allowed to reach the server for what it lacks.
    const auto parsed = parse_content_address(address);
    if (!parsed) return std::unexpected(internal("invalid address: " + std::string(address)));
    auto written = store_range_to(root, new_call_globals_flagged(root, identity), *parsed,
                                  max_size + 1, *out, ctx);
    if (!written)
      written =
          store_range_to(root, new_call_globals(root, identity), *parsed, max_size + 1, *out, ctx);
    if (!written) return std::unexpected(std::move(written.error()));
  }
  // For a cap of 100 the range was 101 bytes: content of 100 bytes passes, and anything larger
  // left 101 bytes and is refused here. The message says "more than" because the true size is not
  // known. Uncapped, the comparison cannot hold.
  auto size = size_of(*out);
  if (!size) return std::unexpected(std::move(size.error()));
  if (*size > max_size)
    return std::unexpected(internal("file too large to read: more than " +
                                    std::to_string(max_size) + " bytes, at most " +
                                    std::to_string(max_size)));
  return read_head(*out, *size);
}

// Gives the whole file when it is no larger than `max_whole_size`, else a FileHead with the first
// `head_length` bytes and the full size. The recorded size decides early whether the range read is
// worth trying; when it is missing or that read fails, write_out settles it from the written file.
std::expected<FileBytes, vcs::VcsErrorKind> read_file_at_rev(
    const fs::path& root, std::string_view identity, std::string_view revision,
    const fs::path& path, std::uint64_t max_whole_size, std::uint64_t head_length,
    const OpContext& ctx) {
  if (auto entry = file_entry_at_rev(root, identity, revision, path, ctx);
      entry && *entry && (*entry)->is_file() && (*entry)->size > max_whole_size) {
    // A file shorter than the head length is asked for only as far as it goes: head_from_store
    // insists on getting exactly this many bytes.
    const std::uint64_t wanted = std::min((*entry)->size, head_length);
    // With no head wanted the recorded size is the whole answer, and nothing is read.
    if (head_length == 0) return FileHead{{}, (*entry)->size};
    if (auto head = head_from_store(root, identity, **entry, wanted, ctx)) return std::move(*head);
  }
  // The bound is the larger of the two, as it is not yet known which will apply. With 100 for
  // whole files and a head of 10, an 80-byte file comes back whole; of a 500-byte file 100 bytes
  // are read, then cut to 10 and returned with size 500.
  auto out = write_out("file-write-capped", root, identity, revision, path,
                       std::max(max_whole_size, head_length), ctx);
  if (!out) return std::unexpected(std::move(out.error()));
  if (out->second <= max_whole_size) return std::move(out->first);
  out->first.resize(std::min<std::uint64_t>(out->first.size(), head_length));
  return FileHead{std::move(out->first), out->second};
}

// Reads the heads of many contents in a single pass over the store, offline only. The result has
// one slot per address, in the same order; whatever could not be read stays nullopt, and no
// failure is reported otherwise.
std::vector<std::optional<std::string>> read_local_heads(const fs::path& root,
                                                         std::string_view identity,
                                                         const std::vector<std::string>& addresses,
                                                         std::uint64_t length,
                                                         const OpContext& ctx) {
  std::vector<std::optional<std::string>> out(addresses.size());
  if (addresses.empty() || length == 0) return out;
  // Checked once up front, so that an unusable folder ends the call before any address is parsed.
  auto folder = private_blob_folder();
  if (!folder) return out;
  // Reads of the addresses that parse, each into a file of its own that goes whatever happens.
  std::vector<RangeRead> reads;
  // Maps a read's position back to its address's: if the first of three addresses does not parse,
  // reads 0 and 1 belong to addresses 1 and 2.
  std::vector<std::size_t> of;
  std::vector<RemovedOnExit> cleanup;
  // Growing the vector would copy its entries and destroy the old ones, and each destructor
  // removes its file. Reserving the most it can hold rules that out.
  cleanup.reserve(addresses.size());
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    auto address = parse_content_address(addresses[i]);
    if (!address) continue;
    auto path = temp_blob_path();
    if (!path) return out;
    cleanup.emplace_back(*path);
    reads.push_back({*address, *path});
    of.push_back(i);
  }
  if (reads.empty()) return out;
  auto events = store_ranges_to(root, new_call_globals_flagged(root, identity), reads, length, ctx);
  if (!events) return out;
  for (const auto& e : *events) {
    if (e.name != "storageGetItemComplete") continue;
    const auto record = event_record(e);
    const std::uint64_t id = field_u64(record, "id");
    // The id indexes `reads` and `of`, so it is checked against the range first. An item that
    // failed is skipped by itself and does not spoil the others.
    if (id >= reads.size() || field_enum(record, "errorCode", {"None"}) != 0) continue;
    auto bytes = read_head(reads[id].out, length);
    // The string holds raw bytes, possibly with zeros, and is shorter than `length` when the
    // content is.
    if (bytes) out[of[id]] = std::string(bytes->begin(), bytes->end());
  }
  return out;
}

}  // namespace qm2::vorn_backend
