#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <grpcpp/support/status.h>

#include "storage_fakes/memory_store.hpp"
#include "vorn-grpc-server/scripted_server.hpp"

namespace vorn::testing {

// A stateful Vorn remote on 127.0.0.1 for tests: the environment, repository, revision and
// storage services (mutable records included) over real gRPC, every service at the one
// address, all repositories of the remote in one `storage_fakes::MemoryStore` (a repository
// is the partition its calls name in "vorn-partition-bin"). The production clients connect to
// `address()` as to a real server.
//
// What it enforces, as a server must:
// - Put: the fragment's hash (`hash_fragment` of header and payload, so a compressed payload
//   is decoded first) must be the address's hash, and the payload must be `size_payload`
//   bytes; otherwise the item fails INVALID_ARGUMENT "fragment does not hash to its address"
//   and nothing is stored.
// - Copy: the source's hash must be held in the source partition (under any context); else
//   NOT_FOUND.
// - Query: per address 0 when the partition holds it, 1 when the partition holds its hash
//   under another context (a Copy can make it), 2 when missing; one byte per address.
// - BranchPush: the branch must exist and not be deleted (else NOT_FOUND); the revision's
//   320-byte state record and every record it names (tree, metadata, link list), and whatever
//   the push check adds, must be held (else FAILED_PRECONDITION "missing fragments: N",
//   nothing changes). The revision is taken when its recorded parent is the branch's latest
//   (or with `force`): answer (revision, its number). Pushing the latest again answers
//   (revision, 0): the reply of an earlier send was lost. Otherwise the refusal
//   (latest, 0, "remote latest moved"). `fast_forward_merge` never merges: it is refused
//   like a moved latest.
// - BranchCreate: a new branch starts at its first stack entry's revision (zero without one);
//   its metadata address names the branch's descriptive record (id, name, category, creator,
//   created, protect, branch points), which the remote stores in the repository's partition
//   as a client reads it; creating a deleted branch restores it; an existing one is answered
//   as it is.
// - RepositoryCreate (and a seeded repository): the repository's descriptive record (name,
//   description, default branch and its name, creator, created) is stored in its partition as
//   a client reads it, and the record's metadata address names it.
// - RevisionList: a page walked back from the asked revision through the state records held
//   in the store (at most `kRevisionPage` items, then the cursor to go on from).
// - Mutable records: per partition, key type and key; compare-and-swap answers the value held
//   before and swaps only when it equals the expected one.
// Not served: GetResolved and PutResolved.
//
// Faults: `fail_next` fails the next calls of one method (a unary call with that status; a
// streamed storage method item by item with that item status). Replies queued on `server()`
// with `script` come before the services' own answers, per call.
//
// Thread-safe; every accessor may be called while clients run.
class LoopbackRemote {
 public:
  using Address = storage_fakes::Address;
  using Partition = storage_fakes::Partition;
  using Hash = vorn::storage::Hash;
  using Id = std::array<std::uint8_t, 16>;

  static constexpr std::size_t kRevisionPage = 64;

  static inline const std::string kEnvironmentGet =
      "/vorn.environment.v1.EnvironmentService/EnvironmentGet";
  static inline const std::string kRevision = "/vorn.revision.v1.RevisionService/";
  static inline const std::string kRepository = "/vorn.repository.v1.RepositoryService/";
  static inline const std::string kStorage = "/vorn.storage.v1.StorageService/";

  // A branch as the remote holds it.
  struct Branch {
    Id id{};
    std::string name, creator, category;
    std::uint64_t created = 0;
    Hash latest;
    bool deleted = false;
    Hash metadata;
    std::vector<std::pair<Id, Hash>> stack;  // (parent branch, branch point)
  };

  // One storage write the remote took, in the order taken.
  struct Write {
    enum Kind { Put, Copy } kind = Put;
    Partition partition;
    Address address;
    std::uint64_t bytes = 0;  // payload bytes of a put
  };

  // Extra addresses a BranchPush of `revision` needs held in `partition` (beyond the state
  // record and the records it names); the push is refused when any is missing.
  using PushCheck =
      std::function<std::vector<Address>(const Partition& partition, const Hash& revision)>;

  LoopbackRemote();
  // Listening on `port` of 127.0.0.1 (a remote started again where an earlier one stopped).
  explicit LoopbackRemote(int port);
  ~LoopbackRemote();
  LoopbackRemote(const LoopbackRemote&) = delete;
  LoopbackRemote& operator=(const LoopbackRemote&) = delete;

  // "grpc://127.0.0.1:<port>".
  std::string address() const { return server_.address(); }
  ScriptedServer& server() { return server_; }
  storage_fakes::MemoryStore& store() { return *store_; }
  const std::shared_ptr<storage_fakes::MemoryStore>& shared_store() const { return store_; }

  // The environment's storage address (empty: none, the clients use this server's). A QUIC
  // storage server given `shared_store()` serves the same fragments the push check sees.
  void set_storage_url(std::string url);
  // The environment's sign-in address (empty: none, the server asks for no sign-in).
  void set_auth_url(std::string url);
  // Called after each put is stored, before its answer goes out, with the number of puts taken
  // so far (a test can stop a client part way).
  void set_on_put(std::function<void(std::size_t puts)> fn);
  // Called before each Get item's answer goes out, with the number of Get items answered so
  // far (a test can slow a client's reads, or hold them).
  void set_on_get(std::function<void(std::size_t gets)> fn);
  // Asked before each Get item is looked up: a status it gives is that item's answer instead
  // (a server that fails part-way through a client's reads). Null: none.
  void set_get_fault(std::function<std::optional<grpc::Status>()> fn);
  // The environment's `max_query_batch` (none: not sent).
  void set_max_query_batch(std::optional<std::uint32_t> batch);
  void set_push_check(PushCheck check);
  // Rewrites every Query answer before it is sent (to cut it short, for one).
  void set_query_rewrite(std::function<std::vector<std::uint8_t>(std::vector<std::uint8_t>)> fn);
  // The next `count` calls (or items, for Get, GetMetadata, Put and Copy) of `method` (the
  // bare name, "BranchPush", "Query", "Put", ...; looked up in every service) fail with
  // `code` and `message`.
  void fail_next(const std::string& method, grpc::StatusCode code, std::string message = {},
                 std::uint64_t count = 1);

  // A repository already held by the remote, as if another client had pushed it: the
  // fragments at `addresses` as `source` holds them in `from` go into the repository's
  // partition exactly as given (no hash check: hostile states are served as built), the
  // repository `name` is registered under `repository` with `branch` as its default branch,
  // and that branch (created when missing) points at `latest`, its metadata address naming the
  // descriptive record the remote stores for it as BranchCreate does. False when `source`
  // lacks an address.
  bool seed_from(vorn::storage::LocalStore& source, const Partition& from,
                 const std::vector<Address>& addresses, const Id& repository,
                 const std::string& name, const Id& branch, const std::string& branch_name,
                 const Hash& latest);

  // Points a repository's metadata address elsewhere, as another client's RepositoryMetadataSet
  // would (zero: the repository has no metadata); false when unknown.
  bool set_repository_metadata(const Id& repository, const Hash& metadata);
  std::optional<Branch> branch(const Partition& partition, const Id& id) const;
  // Moves a branch's latest as another client's push would (no checks); false when unknown.
  bool set_latest(const Partition& partition, const Id& id, const Hash& latest);
  // Deletes a branch as another client's BranchDelete would; false when unknown.
  bool delete_branch(const Partition& partition, const Id& id);
  // Every write taken, in order; `clear_writes` forgets them.
  std::vector<Write> writes() const;
  void clear_writes();
  // Whether the partition holds the fragment (exactly this address).
  bool holds(const Partition& partition, const Address& address) const;
  // Branch pushes taken (answered with a non-zero number), in order.
  std::vector<std::pair<Id, Hash>> pushes() const;

 private:
  struct State;
  void install();

  std::shared_ptr<storage_fakes::MemoryStore> store_;
  std::unique_ptr<State> state_;
  ScriptedServer server_;
};

// The 16 bytes of a repository or branch id as a partition.
storage_fakes::Partition partition_of(const std::array<std::uint8_t, 16>& id);

}  // namespace vorn::testing
