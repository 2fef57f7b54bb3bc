/*
 * Keeps the records of a flush in one checksummed file under the store root, so a flush cut short
 * can be completed at the next open. Encoding lays out a header, the raw records and a trailing
 * hash; decoding accepts only bytes that match that layout exactly. The store writes the journal
 * before its bucket files, removes it once they are committed, and replays what it finds on open.
 * Nothing here locks: the store's flush holds its own mutex around the write and the removal.
 */
#include "vorn-storage/mutable_journal.hpp"

#include <cstring>

#include "vorn-base/log.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-io/whole_file.hpp"
#include "vorn-storage/hash.hpp"
#include "vorn-storage/storage_utils.hpp"

namespace vorn::storage {

namespace fs = std::filesystem;
using io::IoErrorKind;

namespace {

constexpr char kTarget[] = "vorn_storage::local::mutable_store";
constexpr std::size_t kRecordSize = sizeof(MutableStoreEntry);

fs::path journal_path(const fs::path& root) { return root / kMutableJournalName; }

}  // namespace

std::vector<std::uint8_t> encode_mutable_journal(std::span<const MutableStoreEntry> records) {
  std::vector<std::uint8_t> out(kMutableJournalHeaderSize + records.size() * kRecordSize);
  std::memcpy(out.data(), kMutableJournalMagic, 4);
  const auto count = static_cast<std::uint32_t>(records.size());
  std::memcpy(out.data() + 4, &count, 4);  // little-endian host
  // Records are copied as raw memory, so changing MutableStoreEntry changes the file format. An
  // empty span may have a null data pointer, which memcpy must not be given.
  if (!records.empty())
    std::memcpy(out.data() + kMutableJournalHeaderSize, records.data(),
                records.size() * kRecordSize);
  // Taken before the hash is appended, so it covers the header and records but not itself.
  const Hash sum = content_hash(out);
  out.insert(out.end(), sum.bytes.begin(), sum.bytes.end());
  return out;
}

std::optional<std::vector<MutableStoreEntry>> decode_mutable_journal(
    std::span<const std::uint8_t> bytes) {
  // Also keeps the subtraction for body below from wrapping around.
  if (bytes.size() < kMutableJournalHeaderSize + kMutableJournalHashSize) return std::nullopt;
  if (std::memcmp(bytes.data(), kMutableJournalMagic, 4) != 0) return std::nullopt;
  std::uint32_t count = 0;
  std::memcpy(&count, bytes.data() + 4, 4);
  const std::size_t body = bytes.size() - kMutableJournalHeaderSize - kMutableJournalHashSize;
  // With a count of 3, one stray byte fails the remainder and a missing record fails the quotient.
  // The count is thus bounded by the real size before it sizes an allocation.
  if (body % kRecordSize != 0 || body / kRecordSize != count) return std::nullopt;
  const auto covered = bytes.first(bytes.size() - kMutableJournalHashSize);
  const Hash sum = content_hash(covered);
  if (std::memcmp(sum.bytes.data(), bytes.data() + covered.size(), kMutableJournalHashSize) != 0)
    return std::nullopt;
  std::vector<MutableStoreEntry> records(count);
  if (count > 0) std::memcpy(records.data(), bytes.data() + kMutableJournalHeaderSize, body);
  return records;
}

std::expected<void, StoreError> write_mutable_journal(const fs::path& root,
                                                      std::span<const MutableStoreEntry> records,
                                                      bool durable) {
  const std::vector<std::uint8_t> bytes = encode_mutable_journal(records);
  const fs::path path = journal_path(root);
  if (auto r = replace_small_file(path, bytes, durable); !r) {
    return std::unexpected(StoreError::with_context(r.error(), "writing mutable store journal"));
  }
  return {};
}

std::expected<std::optional<std::vector<MutableStoreEntry>>, StoreError> read_mutable_journal(
    const fs::path& root) {
  const fs::path path = journal_path(root);
  auto bytes = io::io_read_file(path);
  if (!bytes) {
    // No file gives an empty optional, and replay then does nothing.
    if (bytes.error().kind() == IoErrorKind::NotFound)
      return std::optional<std::vector<MutableStoreEntry>>();
    return std::unexpected(
        StoreError::with_context(bytes.error(), "reading mutable store journal"));
  }
  auto records = decode_mutable_journal(bytes->span());
  if (records) return records;
  // Only a whole journal is renamed into place: this one was written by something else.
  base::vorn_log(base::kLogWarn, kTarget,
                 "Ignoring unreadable mutable store journal " + path.string());
  // An empty list, unlike an empty optional, makes replay delete the file.
  return std::vector<MutableStoreEntry>{};
}

std::expected<void, StoreError> remove_mutable_journal(const fs::path& root) {
  auto r = io::io_remove_file(journal_path(root));
  // A journal already gone counts as removed, so the call can be repeated.
  if (!r && r.error().kind() != IoErrorKind::NotFound)
    return std::unexpected(StoreError::with_context(r.error(), "removing mutable store journal"));
  return {};
}

}  // namespace vorn::storage
