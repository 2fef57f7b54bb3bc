#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-io/file_lock.hpp"
#include "vorn-revision/filters.hpp"
#include "vorn-revision/instance_id.hpp"
#include "vorn-revision/mutable_upgrade.hpp"
#include "vorn-revision/remote_connection.hpp"
#include "vorn-revision/repository_config.hpp"
#include "vorn-revision/store_selection.hpp"
#include "vorn-revision/write_token.hpp"
#include "vorn-storage/remote_storage.hpp"

namespace vorn::revision {

using RepositoryId = std::array<std::uint8_t, 16>;
template <class T>
using RepositoryResult = std::expected<T, error_set::RepositoryError>;

// The access an operation opens its repository with.
enum class OpenAccess : std::uint8_t { NoDisk = 0, Read = 1, Write = 2 };

// The held exclusive lock of one repository folder, shared by every Repository of the folder
// in the process; released with the last of them.
struct RepositoryLock {
  io::FileLock file;
};

struct StorageSessionSlot;
std::shared_ptr<StorageSessionSlot> make_storage_session_slot();

// Whether the caller may read the linked repository with `id`. The server checks every read
// of linked data itself, so a repository without a checker reads every link.
// Implementations are safe for concurrent use.
class LinkAccess {
 public:
  virtual ~LinkAccess() = default;
  virtual bool may_read(const std::array<std::uint8_t, 16>& id) const = 0;
};

// A flag of the shared repository record that calls flip while others read it. Copies take
// the value at the time of the copy.
class RepositoryFlag {
 public:
  RepositoryFlag() = default;
  RepositoryFlag(const RepositoryFlag& other) : value_(other.get()) {}
  RepositoryFlag& operator=(const RepositoryFlag& other) {
    set(other.get());
    return *this;
  }
  bool get() const { return value_.load(std::memory_order_relaxed); }
  void set(bool value) const { value_.store(value, std::memory_order_relaxed); }

 private:
  mutable std::atomic<bool> value_{false};
};

// An open repository, shared by reference counting.
struct Repository {
  std::optional<WriteToken> write_token;
  std::filesystem::path worktree;
  ImmutableStoreHandle immutable_store;
  MutableStoreHandle mutable_store;
  std::shared_ptr<ConnectionSlot> connection;
  // The remote storage that reads of missing content and uploads go to, when set up front
  // (otherwise each read or write opens one lazily through `session_slot`).
  std::shared_ptr<storage::SessionCell> remote_storage;
  // The repository's storage session while someone holds it (never kept alive here).
  std::shared_ptr<struct StorageSessionSlot> session_slot = make_storage_session_slot();
  std::shared_ptr<const RepositoryFilters> filters;
  // Null: every linked repository may be read (copied to linked handles).
  std::shared_ptr<const LinkAccess> link_access;
  std::shared_ptr<int> use_marker = std::make_shared<int>(0);
  RepositoryId repository_id{};
  InstanceId instance_id;
  std::shared_ptr<RepositoryLock> lock;
  std::uint64_t word_a = 0;
  std::uint64_t word_b = ~std::uint64_t{0};
  bool vorn_folder = true;  // ".vorn", else ".hvc"
  bool direct_write = false;
  bool no_cache = false;
  bool link = false;   // reached through a link (linked_repository_handle)
  bool layer = false;  // reached as a layer source (layer_repository_handle)
  bool flag_c = true;
  // Set on a repository a clone creates; cleared by the first commit or push that reaches the
  // server. While set, delta-block writes skip one store-write option.
  RepositoryFlag clone_mode;

  std::filesystem::path repository_folder() const {
    return worktree / (vorn_folder ? ".vorn" : ".hvc");
  }
  // The partition under which the repository's records are stored.
  storage::Partition partition() const;
};

using SharedRepository = std::shared_ptr<const Repository>;

// One entry of a branch's parent list: the branch it came from and the revision it left at.
struct BranchParent {
  RepositoryId branch{};
  error_set::Hash point;
};

// A branch's records as a create or update writes them.
struct BranchUpdate {
  RepositoryId id{};
  std::string name;
  std::string creator;
  std::uint64_t created_ms = 0;
  std::vector<BranchParent> parents;  // the first entry is the parent link
  bool dry_run = false;
  bool create_in_links = false;  // the linked repositories get the branch too
};

// What the branch and anchor code (implemented with branch records and sync) does for the
// set-up. Registered once by that code; an absent member is a step that cannot run.
struct BranchServices {
  // The branch ID of a branch name, or nothing when it cannot be found.
  std::function<std::optional<RepositoryId>(const Repository&, std::string_view name)>
      find_branch_by_name;
  // Creates or updates a branch's local records; BranchAlreadyExists when another branch
  // holds the name.
  std::function<RepositoryResult<void>(const Repository&, const BranchUpdate&)> update_branch;
  // The branch a text names (its name or id), from the local records or the remote.
  std::function<RepositoryResult<RepositoryId>(const Repository&, std::string_view text)>
      load_branch;
  // Sets the branch's "branch-head" from `previous` (zero: none) to `head` by compare and
  // swap, with its status and history records; fails when the head is no longer `previous`.
  std::function<RepositoryResult<void>(const Repository&, const RepositoryId& branch,
                                       const error_set::Hash& previous, const error_set::Hash& head,
                                       bool remote)>
      write_branch_head;
  // Maps a branch name to a branch id.
  std::function<RepositoryResult<void>(const Repository&, std::string_view name,
                                       const RepositoryId& branch)>
      restore_name_to_id;
  // Records the revision last synchronised with the remote.
  std::function<RepositoryResult<void>(const Repository&, const RepositoryId& branch,
                                       const error_set::Hash& revision)>
      store_branch_last_sync;
  // How the rewrite of a first-format mutable store tells its records' kinds.
  MutableUpgradeProbes upgrade_probes;
  // The signature of the branch's latest revision from its local head record, or nothing.
  std::function<std::optional<error_set::Hash>(const Repository&, const RepositoryId& branch)>
      load_branch_head;
  // The branch's "branch-metadata" record.
  std::function<RepositoryResult<std::vector<std::uint8_t>>(const Repository&,
                                                            const RepositoryId& branch)>
      load_branch_metadata;
  // A 32-byte record of a branch by its key ("branch-last-sync", "branch-head-status"):
  // nothing when absent, the store's error otherwise.
  std::function<RepositoryResult<std::optional<error_set::Hash>>(
      const Repository&, std::string_view key, const RepositoryId& branch)>
      load_branch_record;
  // The metadata record hash of the instance's current branch (its current anchor's branch),
  // or nothing when there is no anchor or the branch has no metadata.
  std::function<std::optional<error_set::Hash>(const Repository&)> current_branch_metadata;
};
void set_branch_services(BranchServices services);
BranchServices branch_services();

// A repository sharing every store, handle, lock and connection of `r` and its identity and
// flags, but holding no write token and filters that exclude nothing (not even the built-in
// exclusions), its two bookkeeping words reset as a fresh open has them.
SharedRepository fork_repository_unfiltered(const Repository& r);

// Flushes both stores to disk durably, in the order of flush_stores_in_order.
RepositoryResult<void> flush_stores(const Repository& repository);

}  // namespace vorn::revision

namespace vorn::revision {

// The record of a repository reached from `parent` through a link or as a layer source:
// everything shared or copied from the parent except its id, its two bookkeeping words (reset
// as an open sets them), the link or layer flag, and a slot already resolved from the
// parent's outcome: connected parents connect to the same remote for `id`, a parent without
// remote gives no remote, a failed one its error. Never fails; connection trouble stays in
// the slot.
SharedRepository linked_repository_handle(const Repository& parent, const RepositoryId& id);
SharedRepository layer_repository_handle(const Repository& parent, const RepositoryId& id);

}  // namespace vorn::revision
