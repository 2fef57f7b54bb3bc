#include "vorn-revision/metadata/commit_metadata.hpp"

#include <cstring>

#include "vorn-revision/metadata/metadata_blob.hpp"

namespace vorn::revision {

namespace es = error_set;

namespace {

constexpr std::size_t kHeader = 8;
constexpr std::size_t kEntryHead = 12;

std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

es::MetadataError key_not_found() {
  return es::MetadataError::make(es::kinds::FileNotFound{"metadata key"});
}

}  // namespace

MetadataResult<MetadataFound> metadata_find_typed(std::span<const std::uint8_t> record,
                                                  std::string_view key) {
  // Every length is checked against what is left: a record read from anywhere may lie.
  std::size_t offset = kHeader;
  while (record.size() > kHeader && offset < record.size()) {
    if (record.size() - offset < kEntryHead) break;
    const std::uint64_t key_len = load32(&record[offset]);
    const std::uint64_t value_len = load32(&record[offset + 4]);
    const std::uint32_t code = load32(&record[offset + 8]);
    if (key_len + value_len > record.size() - offset - kEntryHead) break;
    const std::size_t key_at = offset + kEntryHead;
    if (key_len == key.size() && std::memcmp(&record[key_at], key.data(), key.size()) == 0) {
      auto type = metadata_value_type_from_code(code);
      if (!type) return std::unexpected(std::move(type.error()));
      return MetadataFound{record.subspan(key_at + key_len, value_len), *type};
    }
    offset = key_at + key_len + value_len;
  }
  return std::unexpected(key_not_found());
}

MetadataResult<es::Hash> write_commit_metadata(std::span<const std::uint8_t> record,
                                               const Repository& repository) {
  return write_metadata_blob(repository, record);
}

void set_instance_metadata_address(const RevisionState& state, const es::Hash& hash) {
  auto data = state.data.write();
  data->set_hash_at(StateData::kMetadataAt, hash);
  data->set_flags(data->flags() | StateData::kModified);
}

}  // namespace vorn::revision
