#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "vorn-error-set/address.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/metadata_record.hpp"
#include "vorn-revision/remote_connection.hpp"
#include "vorn-revision/repository.hpp"

// The records a repository keeps per branch in its mutable store, each one 32-byte value
// under a key every client derives the same way:
//   name-to-id    text_key_address("id", name)                      kind 2  id + 16 zero bytes
//   "branch-metadata"      branch_key_address(...)                  kind 1  metadata blob hash
//   "branch-head"          branch_key_address(...)                  kind 3  latest revision
//   "branch-head-status", "branch-head-history", "branch-last-sync"  kind 0
// Only the head changes by compare-and-swap; every other record is a plain put (last writer
// wins). Log target "vorn_revision::branch".
namespace vorn::revision {

template <class T>
using BranchResult = std::expected<T, error_set::BranchError>;

// The kinds of mutable-store keys, carried in the first word of a key address's context.
inline constexpr std::uint32_t kKeyUntyped = 0;
inline constexpr std::uint32_t kKeyBranchMetadata = 1;
inline constexpr std::uint32_t kKeyBranchId = 2;
inline constexpr std::uint32_t kKeyBranchLatestPointer = 3;

// The key kind held in the first (little-endian) word of the address's context.
std::uint32_t key_address_kind(const error_set::Address& address);

// BLAKE3 of "hvc", the key name and the two ids as 32 lowercase hex digits each; the kind
// follows from the whole name ("branch-metadata" 1, "id" 2, "branch-head" 3, else 0).
error_set::Address branch_key_address(std::string_view key_name, const RepositoryId& repository,
                                      const RepositoryId& branch);

// BLAKE3 of "hvc", the two key bytes and the text under the full Unicode lower-case mapping,
// so names differing only in letter case share one entry. Kind 2 for the key "id", else 0.
error_set::Address text_key_address(std::string_view key, std::string_view text);

// BranchNotFound carrying `text`, with a fresh trace at the call site.
error_set::BranchError new_traced_error(
    std::string text, std::source_location site = std::source_location::current());
// WriteRequired with a fresh trace at the call site.
error_set::BranchError write_required_error(
    std::source_location site = std::source_location::current());

// One per-branch record. An absent (or zero) record is BranchNotFound with the branch id in
// hex; any other store failure keeps its kind under "Failed to load data from mutable store".
BranchResult<error_set::Hash> load_branch_value(const Repository& repository,
                                                std::string_view key_name,
                                                const RepositoryId& branch);
// Logs the store first, then refuses a repository without write access (WriteRequired);
// a failed put gains "Failed to store data in mutable store".
BranchResult<void> store_branch_value(const Repository& repository, std::string_view key_name,
                                      const RepositoryId& branch, const error_set::Hash& value);

// The name-to-id entry: the id followed by 16 zero bytes. WriteRequired without write
// access; "Failed to store name-to-id mapping" for a failed put.
BranchResult<void> store_name_to_id(const Repository& repository, std::string_view name,
                                    const RepositoryId& branch);
// The id of the name-to-id entry of `name` (the first 16 bytes as stored). A missing entry is
// BranchNotFound carrying the name as given; other failures "Failed to resolve branch name".
BranchResult<RepositoryId> resolve_branch_name(const Repository& repository, std::string_view name);

// The metadata blob hash: the local record, else (for any local failure) what the server
// reports when its hash is not zero; the local error otherwise. Writes nothing.
BranchResult<error_set::Hash> find_branch_metadata(const Repository& repository,
                                                   const RepositoryId& branch);
// Whether the local "branch-metadata" record loads; any failure reads as false.
bool branch_metadata_exists(const Repository& repository, const RepositoryId& branch);

// The head: zero for the zero id (no store access) and for a branch that has metadata
// (locally or on the server) but no head record; BranchNotFound when it has neither.
BranchResult<error_set::Hash> load_branch_head(const Repository& repository,
                                               const RepositoryId& branch);

// Whether the branch's name was deleted or taken over by another branch: false when its
// metadata or name cannot be read, true when the name no longer resolves at all.
bool branch_is_archived(const Repository& repository, const RepositoryId& branch,
                        const error_set::Hash& metadata, std::optional<std::string_view> known_name,
                        const RepositoryId& known_id);

// The id a branch reference names: 32 hex digits (not all zero), the local name-to-id entry,
// the server (remembered locally unless `remember` is off, as a dry run asks), the id derived
// from the name's BLAKE3 when it has a head (remembered the same way); BranchNotFound carrying
// the name otherwise. When the server was asked and failed otherwise than by NotFound (or its
// connection failed) and no later source gives an id, that failure is the result instead: a
// server that did not answer did not say the name is free (error_set::is_server_unreached tells
// one not reached).
BranchResult<RepositoryId> resolve_branch_id(const Repository& repository, std::string_view name,
                                             bool remember = true);

// Whether this copy holds the branch a specifier (a name, or an id as 32 hex digits) names,
// without asking the server: the id it names here (the specifier's, the local name-to-id
// entry's, or the one derived from the name) has a local head. A branch it does not hold
// needs the server.
bool branch_held_locally(const Repository& repository, std::string_view specifier);

// Moves "branch-head" from `expected` to `head` by compare-and-swap; BranchAdvanced when
// the stored head is another. Then, unless the call skips head bookkeeping, the status record
// (zero with `clear_status`, else the head) and, for a non-zero head that the newest history
// entry does not already hold, one 64-byte history entry (head, previous entry hash) and the
// "branch-head-history" pointer to it.
BranchResult<void> write_branch_head(const Repository& repository, const RepositoryId& branch,
                                     const error_set::Hash& expected, const error_set::Hash& head,
                                     bool clear_status);

// The 64-byte entries of a branch's head history, newest first, as far back as they can be
// read (a missing or unreadable entry ends the list).
std::vector<error_set::Hash> read_branch_head_history(const Repository& repository,
                                                      const RepositoryId& branch);

// "branch-last-sync"; a failure is dropped.
void store_branch_last_sync(const Repository& repository, const RepositoryId& branch,
                            const error_set::Hash& revision);

// Lays down the records of a branch known from elsewhere: metadata and name-to-id entry when
// it has no metadata record yet, then (for a non-zero head) the head with a cleared status
// and the last sync.
BranchResult<void> store_branch_record(const Repository& repository, std::string_view name,
                                       const RepositoryId& branch, const error_set::Hash& metadata,
                                       const error_set::Hash& head);

// A branch as a lookup finds it.
struct LoadedBranch {
  bool local = false;     // read from the repository's own records
  bool archived = false;  // locally branch_is_archived, remotely the server's deleted flag
  RepositoryId id{};
  error_set::Hash latest;
  error_set::Hash metadata;
  friend bool operator==(const LoadedBranch&, const LoadedBranch&) = default;
};

// The revision service `connection` offers for `repository`; "Failed to connect to remote
// revision service" when it offers none.
BranchResult<std::shared_ptr<transport::RevisionClient>> revision_service_of(
    const RemoteConnection& connection, const RepositoryId& repository);

// The server's record of one branch by id. "Failed to connect to remote revision service"
// when the connection offers no revision service; the server's NotFound becomes exactly
// BranchNotFound with the id in hex; other failures gain "Failed to get information from
// remote". Reads only.
BranchResult<LoadedBranch> fetch_remote_branch_info(const RemoteConnection& connection,
                                                    const RepositoryId& repository,
                                                    const RepositoryId& branch);
// The same through the repository's shared connection; without one its connection error.
BranchResult<LoadedBranch> fetch_remote_branch_info(const Repository& repository,
                                                    const RepositoryId& branch);

// The server's latest revision of a branch. Only a connection without a revision service
// keeps its own error ("Failed to connect to remote revision service"); any failure of the
// query itself is BranchNotFound with the id in hex.
BranchResult<error_set::Hash> fetch_remote_branch_latest(const RemoteConnection& connection,
                                                         const RepositoryId& repository,
                                                         const RepositoryId& branch);

// The branch a specifier (a name, or an id as 32 hex digits) names. The running call's
// `remote` option asks only the server, `local` only the local records, neither both.
BranchResult<LoadedBranch> load_branch(const Repository& repository, std::string_view specifier);

// The decoded metadata record of a branch: locally, else the server's hash, stored as the
// local "branch-metadata" record and read here.
BranchResult<MetadataBytes> load_branch_metadata(const Repository& repository,
                                                 const RepositoryId& branch);

// The set-up's table of branch steps with these bodies (every member that has one here).
BranchServices record_branch_services();

}  // namespace vorn::revision
