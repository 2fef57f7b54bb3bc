/*
 * Pulls values out of a revision's metadata, either the branch id alone or a summary of the known
 * keys. The branch lookup goes from the state's metadata address to the blob to one entry. The
 * summary takes bytes already in memory and walks their length-prefixed entries once. Neither
 * reports an error: what is absent or malformed leaves a default behind.
 */
#include "vorn-revision/state/revision_metadata_read.hpp"

#include <cstring>

#include "facilities/text/utf8_lossy.hpp"
#include "vorn-revision/metadata/metadata_blob.hpp"
#include "vorn-revision/metadata_record.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;

// An all-zero id stands for no metadata address, a failed blob read and a missing entry alike, so
// callers cannot tell these apart.
RepositoryId read_revision_branch(const Repository& repository, const RevisionState& state) {
  const es::Hash address = state_metadata_address(state);
  if (address == es::Hash{}) return RepositoryId{};
  auto blob = read_metadata_blob(repository, address);
  if (!blob) return RepositoryId{};
  auto id = metadata_get_bytes16(*blob, "branch");
  return id ? *id : RepositoryId{};
}

namespace {

// Value kinds a metadata entry may carry.
bool known_kind(std::uint32_t kind) { return (kind >= 1 && kind <= 6) || kind == 255; }

// Copies instead of casting because keys and values of any length leave later entries unaligned.
// The caller must ensure four bytes remain at `at`.
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

}  // namespace

RevisionMetadataSummary summarize_revision_metadata(std::span<const std::uint8_t> blob) {
  constexpr std::size_t kHeader = 8, kEntryHeader = 12;
  RevisionMetadataSummary out;
  if (blob.size() < 20) return out;
  std::size_t at = kHeader;
  // `at` never passes the end of the blob, so this subtraction cannot wrap.
  while (blob.size() - at >= kEntryHeader) {
    const std::uint64_t key_len = u32_at(blob, at), value_len = u32_at(blob, at + 4);
    const std::uint32_t kind = u32_at(blob, at + 8);
    const std::size_t body = at + kEntryHeader;
    // Both lengths are widened to 64 bits, so their sum cannot wrap past this check. A truncated
    // entry ends the walk and keeps what was read before it.
    if (key_len + value_len > blob.size() - body) break;
    // Advances before any `continue`, or a skipped entry would loop for ever. An entry at 8 with a
    // 6-byte key and 16-byte value has its body at 20 and the next entry at 42.
    at = body + key_len + value_len;
    if (!known_kind(kind)) continue;
    const std::string_view key(reinterpret_cast<const char*>(blob.data() + body), key_len);
    const auto* value = blob.data() + body + key_len;
    const std::string_view text(reinterpret_cast<const char*>(value), value_len);
    if (!facilities::text::is_valid_utf8(key)) continue;
    auto optional_text = [&](std::optional<std::string>& field) {
      if (facilities::text::is_valid_utf8(text)) field = std::string(text);
    };
    if (key == "branch") {
      if (value_len == 16) std::memcpy(out.branch.data(), value, 16);
    } else if (key == "timestamp") {
      if (value_len == 8) std::memcpy(&out.timestamp, value, 8);
    } else if (key == "cherry-picked-from") {
      if (value_len == 32) std::memcpy(out.cherry_picked_from.bytes.data(), value, 32);
    } else if (key == "reverted-from") {
      if (value_len == 32) std::memcpy(out.reverted_from.bytes.data(), value, 32);
    } else if (key == "message") {
      // Unlike the optional fields, which stay as they were on invalid UTF-8, a message that is
      // not text is still shown to exist.
      out.message = facilities::text::is_valid_utf8(text) ? std::string(text) : "<binary>";
    } else if (key == "created-by") {
      optional_text(out.created_by);
    } else if (key == "committed-by") {
      optional_text(out.committed_by);
    } else if (key == "reviewed-by") {
      optional_text(out.reviewed_by);
    } else if (key == "merged-by") {
      optional_text(out.merged_by);
    } else if (key == "p4-changelist") {
      optional_text(out.p4_changelist);
    } else if (key == "change-request") {
      optional_text(out.change_request);
    }
  }
  return out;
}

}  // namespace vorn::revision
