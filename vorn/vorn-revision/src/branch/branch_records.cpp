/*
 * Keeps the per-branch records in the repository's mutable store: metadata, head and last sync
 * under keys hashed from the branch id, and the id itself under a key hashed from the lowercased
 * name. Reads need only the store, while writes also need the write token. resolve_branch_id works
 * from a name to an id through the local entry, the server and finally an id derived from the
 * name. load_branch_head reads the head and, when its record is gone, can put it back from the
 * current anchor. Callers throughout rely on BranchNotFound meaning absent, as opposed to a store
 * or server that failed.
 */
#include "vorn-revision/branch/branch_records.hpp"

#include <cstring>

#include "facilities/codec/blake3.hpp"
#include "facilities/text/hex.hpp"
#include "facilities/text/lowercase.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/context_messages.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/branch/branch_metadata.hpp"
#include "vorn-revision/branch/create/branch_create.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/lost_record.hpp"
#include "vorn-revision/repository/repository_status.hpp"
#include "vorn-revision/state/revision_metadata_read.hpp"
#include "vorn-storage/mutable_store.hpp"
#include "vorn-storage/store_close.hpp"
#include "vorn-transport/call_frame.hpp"
#include "vorn-transport/revision_client.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;
namespace ctx = vorn::error_set::context::branch;
namespace base = vorn::base;
using facilities::text::hex_encode;

namespace {

constexpr std::string_view kTarget = "vorn_revision::branch";

void info(const std::string& message) { base::vorn_log(base::kLogInfo, kTarget, message); }

bool info_enabled() { return base::log_level_enabled(base::kLogInfo); }

// The kind sits in the first four bytes of the address context, where key_address_kind reads it
// back. It goes to the store with each access and is also what listings select by.
es::Address key_with_kind(const facilities::codec::Blake3Hash& hash, std::uint32_t kind) {
  es::Address a;
  a.hash.bytes = hash;
  std::memcpy(a.context.bytes.data(), &kind, 4);  // little-endian host
  return a;
}

// Names not matched here, such as "branch-last-sync", are stored untyped. Loads and stores both
// derive the kind from this function, so changing a mapping would make existing records of that
// name unreachable.
std::uint32_t kind_of_name(std::string_view name) {
  if (name == "branch-metadata") return kKeyBranchMetadata;
  if (name == "id") return kKeyBranchId;
  if (name == "branch-head") return kKeyBranchLatestPointer;
  return kKeyUntyped;
}

bool is_zero(const RepositoryId& id) { return id == RepositoryId{}; }

// The first 16 bytes of the BLAKE3 of the name's bytes as given.
RepositoryId name_derived_id(std::string_view name) {
  // The bytes are hashed without lowercasing, so "Main" and "main" derive different ids although
  // they share one name entry under text_key_address.
  const auto digest =
      facilities::codec::blake3({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()});
  RepositoryId derived;
  std::memcpy(derived.data(), digest.data(), 16);
  return derived;
}

bool store_not_found(const es::StoreError& e) { return e.kind() == es::Kind::AddressNotFound; }

// Both parts are required: a token without a store, or a store without a token, gives the same
// WriteRequired error.
BranchResult<void> need_write_access(const Repository& r) {
  if (!r.write_token || !r.mutable_store) return std::unexpected(write_required_error());
  return {};
}

BranchResult<void> need_store(const Repository& r) {
  if (!r.mutable_store) {
    return std::unexpected(
        es::traced_error_from_message<es::BranchError>("repository has no mutable store"));
  }
  return {};
}

}  // namespace

std::uint32_t key_address_kind(const es::Address& address) {
  std::uint32_t kind;
  std::memcpy(&kind, address.context.bytes.data(), 4);
  return kind;
}

// The parts are hashed one after another without separators: prefix, key name, repository hex,
// branch hex. Their order and spelling are effectively a storage format, since any change would
// orphan every record already written.
es::Address branch_key_address(std::string_view key_name, const RepositoryId& repository,
                               const RepositoryId& branch) {
  facilities::codec::Blake3Hasher h;
  h.update(std::string_view("hvc")).update(key_name);
  h.update(std::string_view(hex_encode(repository))).update(std::string_view(hex_encode(branch)));
  return key_with_kind(h.finalize(), kind_of_name(key_name));
}

es::Address text_key_address(std::string_view key, std::string_view text) {
  facilities::codec::Blake3Hasher h;
  // Lowercasing makes name lookups ignore case: "Main" and "main" lead to one entry, so storing
  // the second replaces the id of the first.
  const std::string lowered = facilities::text::unicode_lowercase(text);
  // The repository is not part of this hash, so equal names in two repositories share a key and
  // are kept apart only by the partition passed to the store.
  h.update(std::string_view("hvc")).update(key).update(std::string_view(lowered));
  return key_with_kind(h.finalize(), key == "id" ? kKeyBranchId : kKeyUntyped);
}

// Builds BranchNotFound and no other kind; the text says what was looked up, either a name or an
// id in hex.
es::BranchError new_traced_error(std::string text, std::source_location site) {
  return es::BranchError::make(es::kinds::BranchNotFound{std::move(text)}, site);
}

es::BranchError write_required_error(std::source_location site) {
  return es::BranchError::make(es::kinds::WriteRequired{}, site);
}

// Reads the local store only and never asks the server. An absent record becomes BranchNotFound of
// the hex id, while other store errors keep their cause, and many callers choose their fallback by
// that difference.
BranchResult<es::Hash> load_branch_value(const Repository& r, std::string_view key_name,
                                         const RepositoryId& branch) {
  if (auto s = need_store(r); !s) return std::unexpected(std::move(s.error()));
  const es::Address key = branch_key_address(key_name, r.repository_id, branch);
  auto got = r.mutable_store->get(r.partition(), key.hash, key_address_kind(key));
  if (!got) {
    if (store_not_found(got.error())) return std::unexpected(new_traced_error(hex_encode(branch)));
    return std::unexpected(error_with_context<es::BranchError>(
        std::move(got.error()), "Failed to load data from mutable store"));
  }
  // The level is checked first so that the hex strings are not built when nothing would be logged.
  if (info_enabled()) {
    info("Load " + std::string(key_name) + " for branch " + hex_encode(branch) + " repository " +
         hex_encode(r.repository_id) + ": " + hex_encode(got->bytes));
  }
  return *got;
}

BranchResult<void> store_branch_value(const Repository& r, std::string_view key_name,
                                      const RepositoryId& branch, const es::Hash& value) {
  const es::Address key = branch_key_address(key_name, r.repository_id, branch);
  // This is logged before the write-access check, so the line shows an attempted store, not a
  // completed one.
  if (info_enabled()) {
    info("Store " + std::string(key_name) + " = " + hex_encode(value.bytes) + " for branch " +
         hex_encode(branch) + " repository " + hex_encode(r.repository_id));
  }
  if (auto w = need_write_access(r); !w) return w;
  return es::with_context<es::BranchError>(
      r.mutable_store->store(r.partition(), key.hash, value, key_address_kind(key)),
      ctx::failed_to_store_data_in_mutable_store);
}

BranchResult<void> store_name_to_id(const Repository& r, std::string_view name,
                                    const RepositoryId& branch) {
  const es::Address key = text_key_address("id", name);
  if (auto w = need_write_access(r); !w) return w;
  es::Hash value;
  // The id fills the first 16 bytes of the 32-byte value, which is where resolve_branch_name and
  // the branch listing read it.
  std::memcpy(value.bytes.data(), branch.data(), 16);
  return es::with_context<es::BranchError>(
      r.mutable_store->store(r.partition(), key.hash, value, kKeyBranchId),
      ctx::failed_to_store_name_to_id_mapping);
}

// The id is returned as stored. A deleted name keeps a zero entry, so success can carry a zero id
// and callers that care must check for it.
BranchResult<RepositoryId> resolve_branch_name(const Repository& r, std::string_view name) {
  if (auto s = need_store(r); !s) return std::unexpected(std::move(s.error()));
  const es::Address key = text_key_address("id", name);
  auto got = r.mutable_store->get(r.partition(), key.hash, kKeyBranchId);
  if (!got) {
    if (store_not_found(got.error())) return std::unexpected(new_traced_error(std::string(name)));
    return std::unexpected(error_with_context<es::BranchError>(std::move(got.error()),
                                                               "Failed to resolve branch name"));
  }
  RepositoryId id;
  std::memcpy(id.data(), got->bytes.data(), 16);
  return id;
}

// When the server cannot help either, the caller gets the original local error, so the remote
// attempt never changes the reported cause. A hash from the server is returned but not stored.
BranchResult<es::Hash> find_branch_metadata(const Repository& r, const RepositoryId& branch) {
  auto local = load_branch_value(r, "branch-metadata", branch);
  if (local) return local;
  if (!r.connection || !r.connection->has_remote()) return local;
  auto connection = r.connection->connection();
  if (!connection) return local;
  auto remote = fetch_remote_branch_info(**connection, r.repository_id, branch);
  if (!remote || remote->metadata == es::Hash{}) return local;
  return remote->metadata;
}

// A failing store also reads as false, the same as an absent record.
bool branch_metadata_exists(const Repository& r, const RepositoryId& branch) {
  return load_branch_value(r, "branch-metadata", branch).has_value();
}

// Gives a text that starts with a space, ready to be joined to a message, or an empty string when
// there is nothing to report. head_without_record also uses the empty string as its sign that no
// damage is known.
std::string set_aside_note(const Repository& r, const es::Hash& key) {
  if (!r.mutable_store || !r.mutable_store->root()) return {};
  // The first byte of the key picks the group, so a key starting with the byte 0x2a belongs to
  // group 42. The bucket within it depends on the bucket count that group has now.
  const std::uint32_t group = key.bytes[0];
  es::Address a;
  a.hash = key;
  const std::uint32_t bucket = storage::bucket_of(a, r.mutable_store->group_bucket_count(group));
  auto aside = storage::set_aside_bucket_file(*r.mutable_store->root(), group, bucket);
  if (aside)
    return " (its mutable store bucket was found corrupt and set aside as " + aside->string() + ")";
  if (auto missing = storage::missing_bucket_file(*r.mutable_store->root(), group, bucket,
                                                  r.mutable_store->group_marker_level(group)))
    return " (its mutable store bucket file " + missing->string() + " is missing)";
  return {};
}

namespace {

// The head of a branch that has metadata but no head record. That is the zero head of a
// branch without revisions, unless this instance stands on the branch at a revision: then the
// record was lost with a damaged or deleted bucket file (a branch gets its head when it is
// made, and keeps one). The head is put back from the anchor when that revision is on the
// branch; otherwise, when its bucket was set aside as corrupt or its file is missing, the
// branch fails to open rather than read as empty.
BranchResult<es::Hash> head_without_record(const Repository& r, const RepositoryId& branch,
                                           const es::Hash& metadata) {
  auto anchor = load_current_anchor(r);
  // Without an anchor on this very branch at a real revision there is nothing to restore from, and
  // the branch reads as having no revisions.
  if (!anchor || anchor->branch != branch || anchor->revision == es::Hash{}) return es::Hash{};
  const es::Hash revision = anchor->revision;
  // On the branch: its branch point (a new branch's first head), committed on it, or its
  // newest recorded head.
  bool on_branch = false;
  // Any one of three signs is enough, and each later one is tried only if the earlier ones failed.
  // The first covers a fresh branch, whose head is the point where it left its first parent.
  if (auto record = read_branch_metadata(r, metadata)) {
    const auto parents = read_branch_parent(*record);
    on_branch = !parents.empty() && parents.front().point == revision;
  }
  if (!on_branch) {
    // The second sign is the branch named by the revision's own metadata, which covers a revision
    // committed on this branch.
    if (auto state = read_state_data(state_content_address(revision), r))
      on_branch = read_revision_branch(r, **state) == branch;
  }
  if (!on_branch) {
    // Only the newest history entry counts. An older one would be on the branch too, but restoring
    // it would move the head backwards.
    const auto history = read_branch_head_history(r, branch);
    on_branch = !history.empty() && history.front() == revision;
  }
  // This must be the same key the head is stored under, because the note below looks up the bucket
  // that this key falls into.
  const es::Address key = branch_key_address("branch-head", r.repository_id, branch);
  const std::string where = set_aside_note(r, key.hash);
  if (!on_branch) {
    // Without a set-aside or missing bucket file nothing tells a lost record from one never
    // written.
    if (where.empty()) return es::Hash{};
    // Returning a zero head here would present a damaged branch as an empty one, and later writes
    // could build on that.
    return std::unexpected(es::BranchError::from_message(
        "The head record of branch " + hex_encode(branch) + " is lost" + where +
        ", and the current revision " + hex_encode(revision.bytes) +
        " is not known to be on that branch: the head cannot be restored from it"));
  }
  base::vorn_log(base::kLogError, kTarget,
                 "The head record of branch " + hex_encode(branch) + " was lost" + where +
                     "; restoring it from the current revision " + hex_encode(revision.bytes));
  // Without write access the recovered revision is still returned, just not stored, so the next
  // load goes through the recovery again.
  if (r.write_token && r.mutable_store) {
    // The previous head is given as zero because no record exists to replace.
    if (auto w = write_branch_head(r, branch, es::Hash{}, revision, false); !w)
      return std::unexpected(std::move(w.error()));
  }
  return revision;
}

}  // namespace

// Returns the head, a zero head for a branch that has metadata but no revisions, or BranchNotFound
// when neither record can be found. The metadata check may ask the server, and a recovered head
// may be written, so this is not a plain read.
BranchResult<es::Hash> load_branch_head(const Repository& r, const RepositoryId& branch) {
  // The zero id stands for no branch, so it has a zero head and skips the store.
  if (is_zero(branch)) return es::Hash{};
  auto head = load_branch_value(r, "branch-head", branch);
  if (head) return head;
  // Only an absent record may lead to recovery. After a store failure the record may well exist,
  // and treating it as lost could replace a good head.
  if (head.error().kind() != es::Kind::BranchNotFound) return head;
  // A branch with metadata has no revision yet, or it lost its head record.
  if (auto metadata = find_branch_metadata(r, branch))
    return head_without_record(r, branch, *metadata);
  return head;
}

// A branch counts as archived when its own name no longer leads to it. If "dev" was branch A and
// the name now belongs to a newer branch B, then A is archived and B is not.
bool branch_is_archived(const Repository& r, const RepositoryId& branch, const es::Hash& metadata,
                        std::optional<std::string_view> known_name, const RepositoryId& known_id) {
  auto record = read_branch_metadata(r, metadata);
  // Without a readable record or name there is nothing to compare, and the branch is not called
  // archived.
  if (!record) return false;
  auto name = metadata_get_text(*record, "name");
  if (!name) return false;
  // A caller that has already resolved this name passes the pair in and saves a store lookup. The
  // comparison is exact, so a name differing in case goes through the lookup below.
  if (known_name && *known_name == *name) return known_id != branch;
  auto resolved = resolve_branch_name(r, *name);
  // A name that does not resolve leads nowhere, which counts as archived; a deleted name's zero id
  // differs from the branch and so gives the same answer below.
  if (!resolved) return true;
  return *resolved != branch;
}

bool branch_held_locally(const Repository& r, std::string_view specifier) {
  if (!r.mutable_store) return false;
  // Held means having a stored head that is not zero. Metadata alone is not enough, and neither
  // the server nor head recovery takes part.
  auto has_head = [&](const RepositoryId& id) {
    if (is_zero(id)) return false;
    auto head = load_branch_value(r, "branch-head", id);
    return head && *head != es::Hash{};
  };
  RepositoryId id;
  // Text that decodes as an id is judged as an id only; it is not tried as a name when that branch
  // has no head.
  if (specifier.size() == 32 && facilities::text::hex_decode_into(specifier, id))
    return has_head(id);
  // An existing name entry settles the answer, even when its id is zero or has no head. The
  // derived id is tried only when the name does not resolve.
  if (auto named = resolve_branch_name(r, specifier)) return has_head(*named);
  return has_head(name_derived_id(specifier));
}

// Tries the sources in a fixed order and stops at the first that yields an id. With remember set,
// an id found by the server or by derivation is also stored, so the next lookup ends at the local
// entry.
BranchResult<RepositoryId> resolve_branch_id(const Repository& r, std::string_view name,
                                             bool remember) {
  // 1. The name written as an id.
  if (name.size() == 32) {
    RepositoryId id;
    // A zero id is not accepted here, so 32 zeros go on to be looked up as a name.
    if (facilities::text::hex_decode_into(name, id) && !is_zero(id)) return id;
  }
  // 2. The local name-to-id entry, taken as stored.
  if (r.mutable_store) {
    const es::Address key = text_key_address("id", name);
    // A failed read is not reported; it moves on to the next source just as an absent entry does.
    if (auto got = r.mutable_store->get(r.partition(), key.hash, kKeyBranchId)) {
      RepositoryId id;
      std::memcpy(id.data(), got->bytes.data(), 16);
      return id;
    }
  }
  // 3. The server, remembered locally. Only an answer is the server's: a lookup that failed
  // otherwise than NotFound is kept, and is the outcome when no later source gives an id.
  std::optional<es::BranchError> unanswered;
  // A name the wire cannot carry is none the server holds.
  if (r.connection && r.connection->has_remote() && facilities::text::is_valid_utf8(name)) {
    if (auto connection = r.connection->connection(); !connection) {
      unanswered = error_with_context<es::BranchError>(std::move(connection.error()),
                                                       ctx::failed_to_connect_to_remote);
    } else if (auto service = (*connection)->revision_service(r.partition())) {
      auto got = transport::await_call(service->branch_get(std::nullopt, name));
      // An answer with a zero id names no branch, so the search goes on to the derived id.
      if (got && !is_zero(got->id)) {
        // Storing is only a shortcut for later lookups. Its results are dropped because the id is
        // valid even when the repository cannot be written.
        if (remember) {
          (void)store_name_to_id(r, name, got->id);
          (void)store_branch_value(r, "branch-metadata", got->id, got->metadata);
        }
        return got->id;
      }
      // NotFound is a real answer and leaves nothing to remember; any other failure is held back
      // in case the derived id still succeeds.
      if (!got && got.error().kind() != es::Kind::NotFound) {
        unanswered = error_with_context<es::BranchError>(std::move(got.error()),
                                                         "Failed to get information from remote");
      }
    }
  }
  // 4. The id derived from the name's bytes as given, when it has a head.
  const RepositoryId derived = name_derived_id(name);
  if (!is_zero(derived)) {
    // Any text derives some id, so the id alone proves nothing. A non-zero head is the evidence
    // that a branch exists under it.
    if (auto head = load_branch_head(r, derived); head && *head != es::Hash{}) {
      if (remember) (void)store_name_to_id(r, name, derived);
      return derived;
    }
  }
  // The held-back failure takes precedence over BranchNotFound, because load_branch reads
  // BranchNotFound as "unknown here" and a failed request does not show that.
  if (unanswered) return std::unexpected(std::move(*unanswered));
  return std::unexpected(new_traced_error(std::string(name)));
}

// The result is dropped, so a failed write goes unnoticed and callers must not rely on the value
// having been stored.
void store_branch_last_sync(const Repository& r, const RepositoryId& branch,
                            const es::Hash& revision) {
  (void)store_branch_value(r, "branch-last-sync", branch, revision);
}

// Records a branch together with its head. When the branch already has metadata, the given
// metadata and name are ignored and only the head and last sync are updated.
BranchResult<void> store_branch_record(const Repository& r, std::string_view name,
                                       const RepositoryId& branch, const es::Hash& metadata,
                                       const es::Hash& head) {
  if (!branch_metadata_exists(r, branch)) {
    // Metadata goes in before the name, so a new name entry does not lead to a branch that has no
    // metadata record.
    if (auto s = store_branch_value(r, "branch-metadata", branch, metadata); !s) return s;
    if (auto s = store_name_to_id(r, name, branch); !s) return s;
  }
  // A zero head means the branch has no revision yet, so any existing head and last sync stay as
  // they are.
  if (head == es::Hash{}) return {};
  es::Hash current;
  // The head being replaced is passed to the write as the previous one. A failed load does not
  // stop the update.
  if (auto loaded = load_branch_head(r, branch)) current = *loaded;
  if (auto w = write_branch_head(r, branch, current, head, true); !w) return w;
  // Last sync is set only after the head is written, so it does not name a revision the local head
  // failed to reach.
  store_branch_last_sync(r, branch, head);
  return {};
}

}  // namespace vorn::revision
