#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "facilities/text/hex.hpp"
#include "vorn-base/call_context.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-io/whole_file.hpp"
#include "vorn-revision/mutable_upgrade.hpp"
#include "vorn-storage/immutable_bucket.hpp"
#include "vorn-storage/mutable_bucket.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;
namespace base = vorn::base;
namespace fs = std::filesystem;
using storage::Hash;
using storage::MutableBucket;
using storage::MutableKeyType;
using storage::MutableStoreEntry;
using UpgradeResult = std::expected<void, es::RepositoryError>;

namespace {

constexpr std::string_view kTarget = "vorn_revision::store::mutable";
constexpr std::uint32_t kGroups = 256;
constexpr std::uint32_t kBuckets = 256;
constexpr const char* kTaskLost = "Failed to migrate initial version to typed version";

void info(const std::string& m) {
  if (base::log_level_enabled(base::kLogInfo)) base::vorn_log(base::kLogInfo, kTarget, m);
}

std::string hex(std::span<const std::uint8_t> b) { return facilities::text::hex_encode(b); }

// A working copy of the store: every group with all 256 buckets.
using Groups = std::vector<std::vector<MutableBucket>>;
// Buckets keep their records in pages that are moved, never copied.
Groups empty_groups() {
  Groups groups(kGroups);
  for (auto& buckets : groups) buckets = std::vector<MutableBucket>(kBuckets);
  return groups;
}

// Waits for every task of a batch; the first failure (in completion order) is the result.
UpgradeResult join_all(base::TaskSet<UpgradeResult>& tasks) {
  std::optional<es::RepositoryError> first;
  while (auto r = tasks.join_next()) {
    if (first) continue;
    if (!r->has_value()) {
      first = es::traced_error_from_message<es::RepositoryError>(kTaskLost);
    } else if (!r->value().has_value()) {
      first = std::move(r->value().error());
    }
  }
  if (first) return std::unexpected(std::move(*first));
  return {};
}

struct Classifier {
  const Groups& source;
  const ImmutableStoreHandle& immutable;
  const std::shared_ptr<RemoteConnection>& connection;
  const std::array<std::uint8_t, 16>& repository;
  const MutableUpgradeProbes& probes;

  // Whether the source store holds a record under `key` (in any partition).
  bool source_holds(const Hash& key) const {
    const MutableBucket& b = source[key.bytes[0]][key.bytes[1]];
    return std::any_of(b.entries.begin(), b.entries.end(),
                       [&](const MutableStoreEntry& e) { return e.key == key; });
  }

  MutableKeyType content_kind(const MutableStoreEntry& e) const {
    const std::string key = hex(e.key.bytes);
    MetadataBytes blob;
    if (probes.read_metadata_blob) {
      if (auto read = probes.read_metadata_blob(immutable, connection, e.value)) {
        blob = std::move(*read);
      }
    }
    auto has = [&](std::string_view k) { return metadata_find_key(blob, k).has_value(); };
    for (std::string_view k : {"stack", "parent", "branch-point", "category", "protect"}) {
      if (has(k)) {
        info("Mutable key " + key + " found to be branch metadata");
        return MutableKeyType::branchMetadata;
      }
    }
    if (has("default-branch") || has("description")) {
      info("Mutable key " + key + " found to be repository metadata");
      return MutableKeyType::repositoryMetadata;
    }
    if (probes.state_address) {
      if (auto a = probes.state_address(immutable, connection, e.value); a && *a != Hash{}) {
        info("Mutable key " + key + " found to be branch latest pointer");
        return MutableKeyType::branchLatestPointer;
      }
    }
    info("Mutable key " + key + " found to be immutable untyped: " + hex(e.value.bytes));
    return MutableKeyType::untyped;
  }

  MutableKeyType name_kind(const MutableStoreEntry& e) const {
    std::array<std::uint8_t, 16> id;
    std::memcpy(id.data(), e.value.bytes.data(), 16);
    const std::string key = hex(e.key.bytes);
    info("Lookup branch metadata for " + hex(id));
    if (probes.branch_metadata_key && source_holds(probes.branch_metadata_key(e.partition, id))) {
      info("Mutable key " + key + " found to be branch name -> ID: " + hex(id));
      return MutableKeyType::branchId;
    }
    if (probes.repository_metadata_key && source_holds(probes.repository_metadata_key(id))) {
      info("Mutable key " + key + " found to be repository name -> ID: " + hex(id));
      return MutableKeyType::repositoryId;
    }
    info("Mutable key " + key + " found to be non-immutable untyped: " + hex(e.value.bytes));
    return MutableKeyType::untyped;
  }

  MutableKeyType kind_of(const MutableStoreEntry& e) const {
    bool content = probes.immutable_contains && probes.immutable_contains(immutable, e.value);
    if (!content) {
      const bool tail_zero = std::all_of(e.value.bytes.begin() + 16, e.value.bytes.end(),
                                         [](std::uint8_t b) { return b == 0; });
      // A value ending in 16 zero bytes is an ID, never content the remote could hold.
      content = !tail_zero && probes.remote_contains &&
                probes.remote_contains(connection, repository, e.value);
    }
    return content ? content_kind(e) : name_kind(e);
  }
};

}  // namespace

UpgradeResult upgrade_mutable_store(const MutableStoreHandle& store,
                                    const ImmutableStoreHandle& immutable,
                                    const std::shared_ptr<RemoteConnection>& connection,
                                    const std::array<std::uint8_t, 16>& repository,
                                    const MutableUpgradeProbes& probes) {
  if (!store->needs_upgrade()) return {};
  if (!connection) {
    return std::unexpected(es::traced_error_from_message<es::RepositoryError>(
        "Mutable store upgrade requires a remote connection"));
  }
  if (!store->root()) {
    return std::unexpected(
        es::traced_error_from_message<es::RepositoryError>("No path for mutable store upgrade"));
  }
  const fs::path root = *store->root();
  if (base::log_level_enabled(base::kLogWarn)) {
    base::vorn_log(base::kLogWarn, kTarget, "Upgrading mutable store from initial to typed items");
  }

  Groups source = empty_groups();
  {
    base::TaskSet<UpgradeResult> tasks;
    for (std::uint32_t g = 0; g < kGroups; ++g) {
      tasks.spawn([&source, &root, g]() -> UpgradeResult {
        // A bucket without a file reads as an empty bucket of the current format: only the
        // files present are read.
        std::vector<char> present(kBuckets, 0);
        std::error_code ec;
        for (fs::directory_iterator it(storage::group_folder(root, g), ec), end; !ec && it != end;
             it.increment(ec)) {
          const std::string name = it->path().filename().string();
          if (name.size() == 8 && name.starts_with("index_")) {
            const unsigned long b = std::strtoul(name.c_str() + 6, nullptr, 16);
            if (b < kBuckets && storage::bucket_index_path(root, g, b) == it->path())
              present[b] = 1;
          }
        }
        for (std::uint32_t b = 0; b < kBuckets; ++b) {
          if (!present[b]) continue;
          auto read = storage::read_mutable_bucket(root, g, b, false);
          if (!read) {
            return std::unexpected(
                es::RepositoryError::with_context(std::move(read.error()), "deserialize failed"));
          }
          source[g][b] = std::move(*read);
        }
        return {};
      });
    }
    if (auto done = join_all(tasks); !done) return done;
  }

  Groups target = empty_groups();
  std::vector<std::vector<char>> dirty(kGroups, std::vector<char>(kBuckets, 0));
  {
    const Classifier classify{source, immutable, connection, repository, probes};
    base::TaskSet<UpgradeResult> tasks;
    for (std::uint32_t g = 0; g < kGroups; ++g) {
      tasks.spawn([&, g]() -> UpgradeResult {
        for (std::uint32_t b = 0; b < kBuckets; ++b) {
          const MutableBucket& from = source[g][b];
          if (from.version >= storage::kMutableTypedItems) continue;
          MutableBucket& to = target[g][b];
          to.entries.reserve(from.entries.size());
          for (const MutableStoreEntry& e : from.entries) {
            MutableStoreEntry typed = e;
            typed.key = storage::typed_key(e.key, static_cast<std::uint32_t>(classify.kind_of(e)));
            to.entries.push_back(typed);
          }
          storage::sort_mutable_index(to);
          dirty[g][b] = 1;
        }
        return {};
      });
    }
    if (auto done = join_all(tasks); !done) return done;
  }

  for (std::uint32_t g = 0; g < kGroups; ++g) {
    for (std::uint32_t b = 0; b < kBuckets; ++b) {
      if (!dirty[g][b]) continue;
      const fs::path path = storage::bucket_index_path(root, g, b);
      // Written in the layout the reopened store reads a typed-items group with.
      if (auto w = storage::write_bucket(target[g][b], path, storage::kMutableTypedItems, true);
          !w) {
        fs::path tmp = path;
        tmp += ".tmp";
        std::error_code ec;
        if (fs::is_regular_file(fs::symlink_status(tmp, ec))) fs::remove(tmp, ec);
        return std::unexpected(
            es::RepositoryError::with_context(std::move(w.error()), "serialize failed"));
      }
    }
  }

  const std::uint8_t version[4] = {2, 0, 0, 0};
  if (auto w = io::io_write_file(root / "version", version, true); !w) {
    return std::unexpected(
        es::RepositoryError::with_context(w.error(), "Failed to upgrade mutable store"));
  }
  store->clear_needs_upgrade();
  return {};
}

}  // namespace vorn::revision
