/*
 * Upgrades a mutable store from plain keys to keys that include the kind of their record. The old
 * format does not record the kind, so it is worked out from each value, using the local store, the
 * remote and other records of the same store. The work runs in strict stages: read all buckets,
 * classify all entries into a second set of buckets, write the changed buckets, then write the
 * version file and clear the upgrade flag. Reading and classifying run as one task per group, and
 * no bucket file is written until both have succeeded.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "facilities/text/hex.hpp"
#include "vorn-base/call_context.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-io/whole_file.hpp"
#include "vorn-revision/mutable_upgrade.hpp"
#include "vorn-revision/repository.hpp"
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
    // The loop goes on after a failure because the remaining tasks still use buffers owned by the
    // caller.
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

bool all_zero(std::span<const std::uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

// Whether a metadata record holds `key` with a value of the form that kind of record gives
// it.
enum class Form { Any, Bytes16, Bytes32, Text, Byte };
// Checking the form as well as the name avoids false matches: a "parent" entry counts only with a
// value of 16 bytes, so one of 32 bytes is passed over.
bool has_entry(const MetadataBytes& record, std::string_view key, Form form) {
  auto value = metadata_find_key(record, key);
  if (!value) return false;
  switch (form) {
    case Form::Any:
      return true;
    case Form::Bytes16:
      return value->size() == 16;
    case Form::Bytes32:
      return value->size() == 32;
    case Form::Byte:
      return value->size() == 1;
    case Form::Text:
      return metadata_value_text(*value).has_value();
  }
  return false;
}

// Finds the kind of one entry, with kind_of as the entry point. Many tasks share one instance: the
// source buckets are only read, and the map of views, the one part that changes, has its own
// mutex. The members are references, so the stores and probes must outlive it.
struct Classifier {
  const Groups& source;
  const ImmutableStoreHandle& immutable;
  const std::shared_ptr<RemoteConnection>& connection;
  const std::array<std::uint8_t, 16>& repository;
  const MutableUpgradeProbes& probes;

  // The metadata and state readers see the upgrade's stores as a repository whose ID is the
  // record's partition; one view per partition, so its remote session is opened once.
  mutable std::mutex views_mu;
  mutable std::map<std::array<std::uint8_t, 16>, std::shared_ptr<Repository>> views;

  // The returned reference stays valid after the lock is released, since the repository lives on
  // the heap and entries are never removed from the map.
  const Repository& view_of(const storage::Partition& partition) const {
    std::lock_guard l(views_mu);
    auto& v = views[partition.bytes];
    if (!v) {
      v = std::make_shared<Repository>();
      v->immutable_store = immutable;
      v->connection = ConnectionSlot::established(connection);
      std::memcpy(v->repository_id.data(), partition.bytes.data(), 16);
    }
    return *v;
  }

  // The non-zero value the source store holds under the plain key in the partition.
  bool source_holds(const storage::Partition& partition, const Hash& key) const {
    // The first two key bytes select the group and bucket: a key starting with 3a 07 is looked for
    // in group 58, bucket 7. The lookup crosses groups, so the whole source must be loaded before
    // any entry is classified.
    const MutableBucket& b = source[key.bytes[0]][key.bytes[1]];
    return std::any_of(b.entries.begin(), b.entries.end(), [&](const MutableStoreEntry& e) {
      return e.key == key && e.partition == partition && !all_zero(e.value.bytes);
    });
  }

  // The value is the address of stored data.
  MutableKeyType content_kind(const MutableStoreEntry& e) const {
    const std::string key = hex(e.key.bytes);
    const Repository& view = view_of(e.partition);
    if (probes.read_metadata_blob) {
      if (auto blob = probes.read_metadata_blob(view, e.value)) {
        // One matching entry is enough to make the record branch metadata.
        for (auto [k, form] : {std::pair{"stack", Form::Any},
                               {"parent", Form::Bytes16},
                               {"branch-point", Form::Bytes32},
                               {"category", Form::Text},
                               {"protect", Form::Byte}}) {
          if (has_entry(*blob, k, form)) {
            info("Mutable key " + key + " found to be branch metadata");
            return MutableKeyType::branchMetadata;
          }
        }
        // Tested after the branch keys, so a record with both a branch entry and a description
        // counts as branch metadata.
        if (has_entry(*blob, "default-branch", Form::Bytes16) ||
            has_entry(*blob, "description", Form::Text)) {
          info("Mutable key " + key + " found to be repository metadata");
          return MutableKeyType::repositoryMetadata;
        }
      }
    }
    if (probes.state_address) {
      if (auto a = probes.state_address(view, e.value); a && *a != Hash{}) {
        info("Mutable key " + key + " found to be branch latest pointer");
        return MutableKeyType::branchLatestPointer;
      }
    }
    info("Mutable key " + key + " found to be immutable untyped: " + hex(e.value.bytes));
    return MutableKeyType::untyped;
  }

  // The value points to nothing stored: a small number, or a branch or repository ID.
  MutableKeyType plain_kind(const MutableStoreEntry& e) const {
    const std::span<const std::uint8_t> v(e.value.bytes);
    if (all_zero(v.subspan(8))) return MutableKeyType::untyped;
    const std::string key = hex(e.key.bytes);
    const std::string untyped = "Mutable key " + key + " found to be non-immutable untyped: ";
    if (!all_zero(v.subspan(16))) {
      info(untyped + hex(v));
      return MutableKeyType::untyped;
    }
    std::array<std::uint8_t, 16> id;
    std::memcpy(id.data(), v.data(), 16);
    info("Lookup branch metadata for " + hex(id));
    // An ID is accepted only if the source holds a metadata record under the key derived from it.
    // Branches are tried before repositories.
    if (probes.branch_metadata_key &&
        source_holds(e.partition, probes.branch_metadata_key(e.partition, id))) {
      info("Mutable key " + key + " found to be branch name -> ID: " + hex(id));
      return MutableKeyType::branchId;
    }
    // A repository's name-to-ID record lies in the zero partition and its metadata record in
    // the repository's own: looked for there as well as beside the entry.
    storage::Partition own;
    std::memcpy(own.bytes.data(), id.data(), 16);
    if (probes.repository_metadata_key &&
        (source_holds(e.partition, probes.repository_metadata_key(id)) ||
         source_holds(own, probes.repository_metadata_key(id)))) {
      info("Mutable key " + key + " found to be repository name -> ID: " + hex(id));
      return MutableKeyType::repositoryId;
    }
    info(untyped + hex(v));
    return MutableKeyType::untyped;
  }

  // Goes from the local lookup to the remote one, so the remote is asked only about values that
  // are not held locally and do not end in 16 zero bytes.
  MutableKeyType kind_of(const MutableStoreEntry& e) const {
    if (probes.immutable_contains && probes.immutable_contains(immutable, e.partition, e.value))
      return content_kind(e);
    // A value ending in 16 zero bytes is an ID or a number, never content the remote holds.
    if (all_zero(std::span<const std::uint8_t>(e.value.bytes).subspan(16))) return plain_kind(e);
    const bool remote =
        probes.remote_contains && probes.remote_contains(connection, repository, e.value);
    return remote ? content_kind(e) : plain_kind(e);
  }
};

}  // namespace

// Does nothing if the store needs no upgrade. A connection is demanded up front, even though some
// entries could be classified without it. On failure the upgrade flag stays set and the version
// file is not reached or not confirmed.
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
        // A missing group folder sets the error code, so the loop does not run and the group stays
        // empty.
        for (fs::directory_iterator it(storage::group_folder(root, g), ec), end; !ec && it != end;
             it.increment(ec)) {
          const std::string name = it->path().filename().string();
          // For "index_3a" the last two characters give bucket 58. A name like "index_zz" parses
          // as 0, but comparing the full path keeps it from being taken for bucket 0.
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
          // Each task fills only its own group, so no lock is needed.
          source[g][b] = std::move(*read);
        }
        return {};
      });
    }
    // All groups must be in place before the next stage, since classifying one entry may look up
    // records in another group.
    if (auto done = join_all(tasks); !done) return done;
  }

  Groups target = empty_groups();
  std::vector<std::vector<char>> dirty(kGroups, std::vector<char>(kBuckets, 0));
  {
    const Classifier classify{source, immutable, connection, repository, probes, {}, {}};
    base::TaskSet<UpgradeResult> tasks;
    for (std::uint32_t g = 0; g < kGroups; ++g) {
      // The group number is captured by value because the loop changes it while the tasks run; the
      // rest is shared by reference and lives until the join.
      tasks.spawn([&, g]() -> UpgradeResult {
        for (std::uint32_t b = 0; b < kBuckets; ++b) {
          const MutableBucket& from = source[g][b];
          // Buckets already in the typed format are left out, so their keys are not typed a second
          // time. They are not marked dirty either, and their files stay untouched.
          if (from.version >= storage::kMutableTypedItems) continue;
          MutableBucket& to = target[g][b];
          to.entries.reserve(from.entries.size());
          for (const MutableStoreEntry& e : from.entries) {
            MutableStoreEntry typed = e;
            typed.key = storage::typed_key(e.key, static_cast<std::uint32_t>(classify.kind_of(e)));
            to.entries.push_back(typed);
          }
          // The new keys need not sort as the old ones did, so the order has to be restored before
          // the bucket is written.
          storage::sort_mutable_index(to);
          dirty[g][b] = 1;
        }
        return {};
      });
    }
    if (auto done = join_all(tasks); !done) return done;
  }

  // Writes one bucket after another and stops at the first failure. Buckets written by then keep
  // the typed format, which their own version shows to a later run.
  for (std::uint32_t g = 0; g < kGroups; ++g) {
    for (std::uint32_t b = 0; b < kBuckets; ++b) {
      if (!dirty[g][b]) continue;
      const fs::path path = storage::bucket_index_path(root, g, b);
      // Written in the layout the reopened store reads a typed-items group with.
      if (auto w = storage::write_bucket(target[g][b], path, storage::kMutableTypedItems, true);
          !w) {
        // Removes a leftover temporary file, but only a regular one: symlink_status does not
        // follow a link. Errors in this clean-up are ignored so that the write error is the one
        // returned.
        fs::path tmp = path;
        tmp += ".tmp";
        std::error_code ec;
        if (fs::is_regular_file(fs::symlink_status(tmp, ec))) fs::remove(tmp, ec);
        return std::unexpected(
            es::RepositoryError::with_context(std::move(w.error()), "serialize failed"));
      }
    }
  }

  // The number 2 as four bytes, lowest first. It is written after all buckets, so the store is not
  // declared upgraded while some of them still have plain keys.
  const std::uint8_t version[4] = {2, 0, 0, 0};
  if (auto w = io::io_write_file(root / "version", version, true); !w) {
    return std::unexpected(
        es::RepositoryError::with_context(w.error(), "Failed to upgrade mutable store"));
  }
  // Cleared last, so every earlier return with an error leaves the store marked for upgrade.
  store->clear_needs_upgrade();
  return {};
}

}  // namespace vorn::revision
