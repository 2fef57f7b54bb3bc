/*
 * Turns a stored byte record into a node's list of dependency entries, and finds that record from
 * a node id. The lookup goes from the node to its metadata hash, to the metadata record, then to
 * the value under the key. That value is either the record itself or an address to fetch it from,
 * and both ways end in the same parser. A node without metadata or without the key yields an empty
 * list, while malformed bytes and failed reads yield an error.
 */
#include "vorn-revision/dependency/dependency_blob.hpp"

#include <algorithm>
#include <cstring>

#include "facilities/text/utf8_lossy.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/metadata/commit_metadata.hpp"
#include "vorn-revision/metadata/metadata_blob.hpp"
#include "vorn-revision/state/file_metadata_block.hpp"

namespace vorn::revision {

namespace es = error_set;
using DepError = es::DependencyResolutionError;

namespace {

// Goes through memcpy because `p` may have any alignment inside the buffer. The value is read in
// the host's byte order, and the caller must have checked that four bytes are there.
std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
std::uint16_t load16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// The default argument is evaluated where `fail` is called, so the traced error names the check
// that failed and not this helper.
std::unexpected<DepError> fail(std::string_view message,
                               std::source_location site = std::source_location::current()) {
  return std::unexpected(es::traced_error_from_message<DepError>(message, site));
}

}  // namespace

// The header is 16 bytes: magic at 0, version at 4, entry count at 8, and four bytes that are not
// looked at. An entry is a 4-byte node, a 2-byte tag count and two unread bytes, followed by its
// tags. Bytes after the last entry are ignored.
DependencyResult read_dependency_blob(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  const std::uint8_t* b = bytes.data();
  if (n < 16) return fail("dependency blob too short");
  if (load32(b) != kDependencyBlobMagic) return fail("dependency blob bad magic");
  if (load32(b + 4) != kDependencyBlobVersion) return fail("dependency blob unsupported version");
  const std::uint32_t count = load32(b + 8);
  // Each entry takes at least 8 bytes: a count the bytes cannot hold is refused before any
  // room is reserved for it.
  if ((n - 16) / 8 < count) return fail("dependency blob entry_count exceeds what buffer can hold");
  std::vector<DependencyEntry> entries;
  entries.reserve(count);
  std::size_t p = 16;
  for (std::uint32_t e = 0; e < count; ++e) {
    // The count check assumed bare 8-byte entries, but tags take more. With 32 bytes and a count
    // of 2 it passes, yet a first entry with one 2-byte tag ends at 28, and 28 + 8 is past the
    // end.
    if (p + 8 > n) return fail("dependency blob truncated entry");
    DependencyEntry entry;
    entry.node = load32(b + p);
    const std::uint16_t tag_count = load16(b + p + 4);
    std::size_t q = p + 8;
    // A tag needs at least its 2-byte length, which bounds the reserve below. `n - q` cannot wrap,
    // since `p + 8 <= n` was just checked.
    if (2 * static_cast<std::size_t>(tag_count) > n - q)
      return fail("dependency blob tag_count exceeds remaining buffer");
    entry.tags.reserve(tag_count);
    for (std::uint16_t t = 0; t < tag_count; ++t) {
      if (q + 2 > n) return fail("dependency blob truncated tag");
      const std::size_t len = load16(b + q);
      const std::size_t start = q + 2;
      q = start + len;
      if (q > n) return fail("dependency blob truncated tag data");
      std::string_view text(reinterpret_cast<const char*>(b + start), len);
      if (!facilities::text::is_valid_utf8(text))
        return fail("dependency blob invalid UTF-8 in tag");
      entry.tags.emplace_back(text);
      // Tags are padded to an even length. A 3-byte tag whose length sits at 24 has its text at 26
      // to 28, so the next item starts at 30. The pad byte must exist even after the last tag, but
      // its value is not checked.
      if (len % 2 == 1) {
        if (q < n) {
          ++q;
        } else {
          return fail("dependency blob truncated tag padding");
        }
      }
    }
    entries.push_back(std::move(entry));
    p = q;
  }
  return entries;
}

// An empty filter accepts every entry, including one without tags. Otherwise one tag in common is
// enough, compared byte for byte.
bool dependency_entry_has_tag(const DependencyEntry& entry, const std::vector<std::string>& tags) {
  if (tags.empty()) return true;
  return std::any_of(entry.tags.begin(), entry.tags.end(), [&](const std::string& t) {
    return std::find(tags.begin(), tags.end(), t) != tags.end();
  });
}

DependencyResult load_file_dependencies(const RevisionState& state, const Repository& repository,
                                        std::uint32_t node, std::string_view key) {
  // A metadata block covers 512 nodes: node 1000 is entry 488 of block 1.
  auto block = es::with_context<DepError>(get_file_metadata_block(state, repository, node / 512),
                                          "loading metadata block");
  if (!block) return std::unexpected(std::move(block.error()));
  es::Hash hash;
  {
    // The hash is copied out in this scope so that the guard is gone before the metadata blob is
    // read.
    auto guard = (*block)->read();
    auto entry = guard->image->entry(node % 512);
    std::copy_n(entry.begin(), 32, hash.bytes.begin());
  }
  if (std::all_of(hash.bytes.begin(), hash.bytes.end(), [](std::uint8_t v) { return v == 0; }))
    return std::vector<DependencyEntry>{};
  auto record =
      es::with_context<DepError>(read_metadata_blob(repository, hash), "deserializing metadata");
  if (!record) return std::unexpected(std::move(record.error()));
  auto found = metadata_find_typed(*record, key);
  if (!found) {
    // A missing key is an ordinary case, a file without dependencies; other lookup failures are
    // passed on.
    if (found.error().kind() == es::Kind::FileNotFound) return std::vector<DependencyEntry>{};
    return std::unexpected(std::move(
        es::with_context<DepError>(std::move(found), "reading dependency metadata key").error()));
  }
  switch (found->type) {
    case MetadataValueType::Bytes:
      return read_dependency_blob(found->value);
    case MetadataValueType::Address: {
      // An address value is a 32-byte hash followed by a 16-byte context, so another size cannot
      // be split below.
      if (found->value.size() != 48) {
        std::expected<void, DepError> mismatch = fail("metadata type mismatch");
        return std::unexpected(std::move(
            es::with_context<DepError>(std::move(mismatch), "parsing dependency address").error()));
      }
      es::Address address;
      std::copy_n(found->value.begin(), 32, address.hash.bytes.begin());
      std::copy_n(found->value.begin() + 32, 16, address.context.bytes.begin());
      auto data = es::with_context<DepError>(
          read_immutable_data(repository, address, state_block_read_options(repository)),
          "reading dependency blob from immutable store");
      if (!data) return std::unexpected(std::move(data.error()));
      return read_dependency_blob(std::span<const std::uint8_t>(data->data(), data->size()));
    }
    default:
      return fail("unexpected metadata type for dependency key");
  }
}

}  // namespace vorn::revision
