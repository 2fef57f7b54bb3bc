/*
 * Fills the metadata record of a revision: branch, timestamp and message first, then the author, a
 * changelist number and the caller's own entries. The clock is passed in, the identity comes from
 * the current execution context and the changelist from the environment. The function works on a
 * blob of its own, so a failure returns an error and never a half-filled record. On success the
 * record is shared as read-only.
 */
#include "vorn-revision/metadata/revision_metadata.hpp"

#include <chrono>
#include <cstdlib>
#include <span>

#include <fmt/format.h>

#include "facilities/text/utf8_lossy.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/metadata/commit_metadata.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;

namespace {

constexpr std::string_view kContext = "Failed setting revision metadata";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Puts one built-in entry into the blob and gives a failure the context shared by this function's
// callers.
std::expected<void, es::CommitError> set(MetadataBytes& blob, std::string_view key,
                                         std::span<const std::uint8_t> value,
                                         MetadataValueType type) {
  auto done = metadata_blob_set(blob, key, value, static_cast<std::uint32_t>(type));
  if (!done)
    return std::unexpected(error_with_context<es::CommitError>(std::move(done.error()), kContext));
  return {};
}

// An unset variable and one that is not valid UTF-8 both give an empty string, and the caller then
// leaves the entry out.
std::string changelist() {
  const char* value = std::getenv("VORN_P4_CHANGELIST");
  if (value == nullptr) return {};
  const std::string_view text(value);
  if (!facilities::text::is_valid_utf8(text)) return {};
  return std::string(text);
}

}  // namespace

std::uint64_t current_time_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before the epoch gives a negative count, which the cast would turn into a huge
  // timestamp, so it becomes 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::expected<std::shared_ptr<const MetadataBytes>, es::CommitError> set_revision_metadata(
    const Repository& repository, const RepositoryId& branch, std::string_view message,
    MetadataBytes blob, const std::optional<RevisionMetadataEntries>& entries,
    const std::function<std::uint64_t()>& now) {
  const std::uint64_t timestamp = now();
  auto ctx = current_execution_context();
  // Having no execution context counts the same as having an empty identity setting.
  const std::string identity = ctx ? ctx->read_identity_setting() : std::string();
  const std::string p4 = changelist();

  if (auto ok = set(blob, "branch", branch, MetadataValueType::Identifier); !ok)
    return std::unexpected(std::move(ok.error()));
  std::array<std::uint8_t, 8> stamp{};
  // The stamp is eight bytes, the width of the Unsigned64 type it is stored as.
  store_u64(stamp.data(), timestamp);
  if (auto ok = set(blob, "timestamp", stamp, MetadataValueType::Unsigned64); !ok)
    return std::unexpected(std::move(ok.error()));
  if (auto ok = set(blob, "message", bytes_of(message), MetadataValueType::Text); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (!identity.empty()) {
    // The one identity is recorded under both keys, as creator and as committer.
    for (std::string_view key : {"created-by", "committed-by"}) {
      if (auto ok = set(blob, key, bytes_of(identity), MetadataValueType::Text); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
    }
  } else if (repository.connection != nullptr && repository.connection->has_remote()) {
    // A remote that knows its user wants revisions to name their author.
    auto connection = repository.connection->connection();
    // A connection that cannot be opened is refused as well, since it cannot be told whether the
    // remote knows its user. Only an open connection with an empty identity lets the revision go
    // without an author.
    if (!connection || !(*connection)->identity().empty()) {
      return std::unexpected(es::CommitError::make(es::kinds::MissingIdentity{}));
    }
  }
  if (!p4.empty()) {
    if (auto ok = set(blob, "p4-changelist", bytes_of(p4), MetadataValueType::Text); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  if (entries) {
    // Lists of unequal length would drop the tail without a word: refused before anything.
    if (entries->values.size() != entries->keys.size() ||
        entries->types.size() != entries->keys.size()) {
      return std::unexpected(es::CommitError::make(es::kinds::InvalidArguments{
          fmt::format("metadata keys, values and formats differ in length ({}, {}, {})",
                      entries->keys.size(), entries->values.size(), entries->types.size())}));
    }
    // The three lists are read in step: index i gives the key, the text and the type code of one
    // entry.
    for (std::size_t i = 0; i < entries->keys.size(); ++i) {
      const std::uint32_t code = entries->types[i];
      auto value = metadata_value_from_text(entries->values[i], code);
      if (!value) {
        // Codes 1 to 6 are the ones metadata_value_from_text can parse, so this range must change
        // together with its switch. Code 7 ends here, while code 5 with the text "12x" goes on to
        // report the invalid digit with the shared context.
        if (code < 1 || code > 6) {
          return std::unexpected(es::CommitError::from_message("Unsupported metadata type"));
        }
        return std::unexpected(
            error_with_context<es::CommitError>(std::move(value.error()), kContext));
      }
      // Called directly and not through set, because the entry carries a raw type code and set
      // takes a MetadataValueType.
      auto done = metadata_blob_set(blob, entries->keys[i], *value, code);
      if (!done)
        return std::unexpected(
            error_with_context<es::CommitError>(std::move(done.error()), kContext));
    }
  }
  // The blob is moved, not copied, into the shared record, so it must not be used after this.
  return std::make_shared<const MetadataBytes>(std::move(blob));
}

}  // namespace vorn::revision
