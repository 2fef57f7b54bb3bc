#include "vorn-revision/anchors.hpp"

#include <cstring>

#include "vorn-base/log.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-io/whole_file.hpp"
#include "vorn-storage/fragment.hpp"
#include "vorn-storage/hash.hpp"

namespace vorn::revision {

namespace es = error_set;

namespace {
constexpr auto kUntyped = static_cast<std::uint32_t>(storage::MutableKeyType::untyped);
constexpr std::string_view kStaged = "anchor-staged";
}  // namespace

es::Hash metadata_address_for_id(std::string_view name, const InstanceId& id) {
  std::string bytes = "hvc";
  bytes += name;
  bytes += id.to_string();
  return storage::content_hash({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

io::IoResult<std::array<std::uint8_t, 48>> read_legacy_anchor_file(
    const std::filesystem::path& path) {
  auto head = io::io_read_head(path, 48);
  if (!head) return std::unexpected(head.error());
  if (head->bytes.size() < 48)
    return std::unexpected(io::IoError::other("anchor file ended before the anchor length"));
  std::array<std::uint8_t, 48> a;
  std::memcpy(a.data(), head->bytes.data(), 48);
  return a;
}

RepositoryResult<void> store_staged_anchor(const Repository& r, const es::Hash& staged) {
  if (!r.write_token || !r.mutable_store)
    return std::unexpected(es::RepositoryError::make(es::kinds::WriteRequired{}));
  return es::with_context<es::RepositoryError>(
      r.mutable_store->store(r.partition(), metadata_address_for_id(kStaged, r.instance_id), staged,
                             kUntyped),
      "failed to store staged anchor");
}

RepositoryResult<void> clear_staged_anchor(const Repository& r) {
  return store_staged_anchor(r, es::Hash{});
}

RepositoryResult<std::optional<es::Hash>> load_staged_anchor(const Repository& r) {
  if (r.mutable_store) {
    auto value = r.mutable_store->get(r.partition(),
                                      metadata_address_for_id(kStaged, r.instance_id), kUntyped);
    if (value && !storage::is_zero_hash(*value)) return std::optional<es::Hash>(*value);
  }
  if (r.worktree.empty()) {
    return std::unexpected(
        es::RepositoryError::from_message("repository context has no working-tree path"));
  }
  const auto file = r.repository_folder() / "staged";
  if (!io::io_file_metadata(file)) return std::optional<es::Hash>();
  auto anchor = read_legacy_anchor_file(file);
  if (!anchor) return std::optional<es::Hash>();
  es::Hash staged;
  std::memcpy(staged.bytes.data(), anchor->data(), 32);
  if (storage::is_zero_hash(staged)) return std::optional<es::Hash>();
  if (base::log_level_enabled(base::kLogInfo)) {
    base::vorn_log(base::kLogInfo, "vorn_revision::instance",
                   "Loaded staged anchor from legacy file (mutable store key absent)");
  }
  return std::optional<es::Hash>(staged);
}

}  // namespace vorn::revision
