/*
 * Writes stored content into files for a batch of items, with one task per item. The call body
 * acquires the storage handle, works out whether local and remote reads are allowed, and spawns
 * the tasks. Each task reads its content into the target file and sends a completion event with a
 * numeric status, 0 meaning success. The statuses are then joined and folded into a single
 * CallStatus.
 */
#include <filesystem>
#include <algorithm>
#include <limits>

#include "../../call/call_frame.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-io/io_file.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-storage/defragment.hpp"
#include "vorn-storage/read.hpp"
#include "vorn/call_end.hpp"
#include "vorn/call_scope.hpp"
#include "vorn/event/codec.hpp"
#include "vorn/event/storage_rows.hpp"
#include "vorn/storage_get_file.hpp"

namespace vorn {

namespace es = vorn::error_set;
namespace rev = vorn::revision;

namespace {

constexpr std::string_view kCommand = "vorn::storage::get_file::get_file";

// The default argument is evaluated at the call site, so the trace entry points to the line that
// reported the failure and not to this helper.
CallStatus located(std::uint32_t code, std::string text,
                   std::source_location site = std::source_location::current()) {
  CallStatus s;
  s.code = code;
  s.message = std::move(text);
  s.trace.push_back({site.file_name(), site.line(), site.column(), std::nullopt});
  return s;
}

bool all_zero(std::span<const std::uint8_t> bytes) {
  for (auto b : bytes)
    if (b != 0) return false;
  return true;
}

// Reduces error kinds to a few item codes: 2 for missing content, 4 for refused access, 1 for an
// unsupported request. A kind not listed here falls under 3.
std::uint32_t status_of_read_failure(es::Kind kind) {
  switch (kind) {
    case es::Kind::AddressNotFound:
    case es::Kind::PayloadNotFound:
    case es::Kind::NotFound:
      return 2;
    case es::Kind::NotAuthenticated:
    case es::Kind::NotAuthorized:
      return 4;
    case es::Kind::NotSupported:
      return 1;
    default:
      return 3;
  }
}

void send_item_event(const VornStorageGetFileItem& item, std::uint32_t status) {
  // A failed item goes out with a default address, so a receiver has to match events to items by
  // id.
  const es::Address address = status == 0 ? item.address : es::Address{};
  // The status goes out by its name ("None" ... "SlowDown"), as the record reads it.
  base::VornStorageGetItemCompleteEventData record;
  record.id = item.id;
  // Hash and context lie back to back in the record: the hash from byte 0, the context from byte
  // 32.
  std::copy(address.hash.bytes.begin(), address.hash.bytes.end(), record.address.begin());
  std::copy(address.context.bytes.begin(), address.context.bytes.end(),
            record.address.begin() + 32);
  record.error_code = status;
  // If encoding fails, the event is dropped and the item's status is unaffected.
  if (auto payload = event::encode_record(record))
    rev::emit_context_event("storageGetItemComplete", *payload);
}

std::uint32_t run_item(const VornStorageGetFileItem& item,
                       const std::shared_ptr<storage::SessionCell>& remote,
                       const StorageHandle& store, bool local_only, bool remote_only) {
  if (all_zero(item.partition) || item.path.empty()) return 1;
  // Offset and length play no part for empty content, and neither store is asked.
  if (all_zero(item.address.hash.bytes)) {
    // The empty content: the file is made (or cut) without a scratch file. A link at the
    // target is replaced, never followed.
    std::error_code ec;
    if (std::filesystem::is_symlink(item.path, ec) && !std::filesystem::remove(item.path, ec))
      return 3;
    io::IoOpenOptions options;
    options.write = true;
    options.create = true;
    options.truncate = true;
    auto made = io::io_open_file(item.path, options);
    return made ? 0 : 3;
  }
  storage::ReadContext context;
  context.local = store.immutable_store;
  context.partition.bytes = item.partition;
  context.remote = remote;
  context.local_cache = item.local_cache;
  // The local store is left out only when a remote session exists, remote_only is set and
  // local_only is not. With no session, a remote_only item still reads locally.
  context.use_local = !(remote && remote_only && !local_only);
  context.use_remote = remote && !local_only;
  if (item.offset != 0) {
    // An offset past the content leaves the target as it is: the size is known first.
    storage::ReadContext decoded = context;
    // The fragment is read decompressed here, in a copy of the context, so the later file read
    // keeps its own settings.
    decoded.decompress = true;
    auto root = storage::read_fragment(decoded, item.address);
    if (!root) return status_of_read_failure(root.error().kind());
    // An offset equal to the size is accepted: for 100 bytes, 100 passes and 101 gives 1.
    if (item.offset > root->header.size_content) return 1;
  }
  storage::FileReadOptions options;
  if (item.offset != 0 || item.length != 0) {
    options.start = item.offset;
    std::uint64_t end = item.offset + item.length;
    // Offset 10 with length 5 ends at 15. Length 0 means up to the end of the content. A sum that
    // wraps around, such as 10 plus the largest 64-bit value giving 9, is also treated as having
    // no end.
    if (item.length == 0 || end < item.offset) end = std::numeric_limits<std::uint64_t>::max();
    options.end = end;
  }
  auto read = storage::read_to_file(context, item.address, item.path, options);
  if (!read) return status_of_read_failure(read.error().kind());
  return 0;
}

}  // namespace

std::string debug_arguments(const VornStorageGetFileArgs& a) {
  std::string out = "VornStorageGetFileArgs { handle: " + std::to_string(a.handle) + ", items: [";
  for (std::size_t i = 0; i < a.items.size(); ++i) {
    const auto& item = a.items[i];
    if (i) out += ", ";
    out += "VornStorageGetFileItem { id: " + std::to_string(item.id) +
           ", path: " + debug_text(item.path) + ", offset: " + std::to_string(item.offset) +
           ", length: " + std::to_string(item.length) + " }";
  }
  return out + "] }";
}

// The event is sent for failures as well as successes, before the status is returned. The session
// is taken by value and so stays alive for the whole item.
std::uint32_t get_file_item(const VornStorageGetFileItem& item,
                            std::shared_ptr<storage::SessionCell> remote,
                            const StorageHandle& store, bool local_only, bool remote_only) {
  const std::uint32_t status = run_item(item, remote, store, local_only, remote_only);
  send_item_event(item, status);
  return status;
}

CallStatus items_failed_status(const std::vector<std::uint32_t>& statuses, std::size_t count) {
  std::size_t failed = 0;
  // Each comparison adds 0 or 1, so statuses {0, 3, 2} with a count of 3 give "2/3 get_file items
  // failed".
  for (auto s : statuses) failed += s != 0;
  const std::uint32_t worst = worst_item_status(statuses);
  if (worst == 5) return CallStatus{};
  const std::string text =
      std::to_string(failed) + "/" + std::to_string(count) + " get_file items failed";
  // Code 1 is passed on as an argument error; the other codes collapse into 4294967295, which is
  // -1 in 32 bits, and only the item events tell them apart.
  if (worst == 1) return located(1, "invalid arguments: " + text);
  return located(4294967295u, text);
}

namespace {

// The body: an unknown or closing handle is answered before the frame's log records.
CallStatus get_files(VornStorageGetFileArgs& args) {
  auto context = rev::current_execution_context();
  auto use = acquire_store(args.handle);
  if (!use) return located(1, "invalid arguments: storage handle is unknown or has been closed");
  CallLog frame(kCommand, [&] { return debug_arguments(args); });
  // Moved after the log was given args, since debug_arguments prints the items. The vector must
  // not change or go away while tasks run, because they refer to its elements.
  const std::vector<VornStorageGetFileItem> items = std::move(args.items);
  CallStatus status;
  // An empty list is a success and needs neither a scope nor a session.
  if (!items.empty()) {
    const VornCallGlobals globals = context ? context->globals : VornCallGlobals{};
    // The call's globals are combined with the modes the handle was opened with; settings that do
    // not fit together are reported as invalid arguments before a task starts.
    auto scope = resolve_call_scope(
        globals, BoundScope{(*use)->offline, (*use)->local, (*use)->remote_only});
    if (!scope) {
      status = located(1, "invalid arguments: " + scope.error());
    } else {
      const StorageHandle& store = *(*use).operator->();
      RemoteSessionCache cache;
      base::TaskSet<std::uint32_t> tasks;
      for (const auto& item : items) {
        // Sessions are looked up in this loop and not in the tasks, so the cache is used by one
        // thread only.
        auto remote =
            cached_remote_session_handle(cache, store.remote, item.partition, !scope->local_only);
        tasks.spawn([&item, remote, &store, scope = *scope] {
          return get_file_item(item, remote, store, scope.local_only, scope.remote_only);
        });
      }
      // Joining here, before items, store and the handle's use go out of scope, is what makes the
      // references held by the tasks valid.
      status = items_failed_status(join_item_statuses(tasks, items.size()), items.size());
    }
  }
  frame.finish();
  return status;
}

}  // namespace

CallStatus storage_get_file(VornStorageGetFileArgs args, const CallRunOptions& options) {
  return run_frame(std::move(args), options, get_files);
}

}  // namespace vorn
