/*
 * Keeps the record of where an instance stands: its current revision, that revision's branch and
 * its staged revision. They live in the mutable store as hash-sized values, under addresses
 * derived from an entry name and the instance id, so one instance can also look up another's. A
 * missing entry and a zero entry read alike, which makes storing zero the way to clear one. When
 * the store has no entry, the two anchor loaders turn to fixed-layout files in the repository
 * folder. Loaded anchors are then resolved to state data, and the branch entries of other
 * instances serve to warn about a shared branch.
 */
#include "vorn-revision/anchors.hpp"

#include <cstring>
#include <nlohmann/json.hpp>

#include "facilities/json/lossy_dump.hpp"
#include "facilities/text/hex.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-io/whole_file.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/instance.hpp"
#include "vorn-revision/lost_record.hpp"
#include "vorn-revision/metadata_record.hpp"
#include "vorn-revision/repository_metadata.hpp"
#include "vorn-revision/state/file_mtimes.hpp"
#include "vorn-storage/fragment.hpp"
#include "vorn-storage/hash.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;
namespace base = vorn::base;

namespace {

constexpr std::string_view kInstanceTarget = "vorn_revision::instance";
// Stores and lookups in these functions pass the same key type, so a value is looked up under the
// type it was written with.
constexpr std::uint32_t kUntyped = 0;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void info(const std::string& message) {
  if (base::log_level_enabled(base::kLogInfo))
    base::vorn_log(base::kLogInfo, kInstanceTarget, message);
}

// Writes for the context's own instance; there is no parameter for another id. The `context` text
// tells which of the entries failed, since all three setters end here.
RepositoryResult<void> put_entry(const Repository& r, std::string_view entry, const es::Hash& value,
                                 const char* context) {
  if (!r.write_token || !r.mutable_store) {
    return std::unexpected(es::RepositoryError::make(es::kinds::WriteRequired{}));
  }
  return es::with_context<es::RepositoryError>(
      r.mutable_store->store(r.partition(), metadata_address_for_id(entry, r.instance_id), value,
                             kUntyped),
      context);
}

RepositoryResult<void> need_worktree(const Repository& r) {
  if (r.worktree.empty()) {
    return std::unexpected(
        es::RepositoryError::from_message("repository context has no working-tree path"));
  }
  return {};
}

}  // namespace

// Three outcomes must stay apart for the callers: a value, an empty optional for "not set", and an
// error for a store that could not answer. The id is a parameter so that entries of other
// instances can be read too. A context with no mutable store counts as "not set".
RepositoryResult<std::optional<es::Hash>> load_instance_entry(const Repository& r,
                                                              std::string_view entry,
                                                              const InstanceId& instance) {
  if (!r.mutable_store) return std::optional<es::Hash>();
  auto v = r.mutable_store->get(r.partition(), metadata_address_for_id(entry, instance), kUntyped);
  if (!v) {
    // AddressNotFound alone means "not set". Folding other failures into it would make
    // load_current_anchor take the legacy file for the truth.
    if (v.error().kind() == es::Kind::AddressNotFound) return std::optional<es::Hash>();
    return std::unexpected(es::convert<es::RepositoryError>(std::move(v.error())));
  }
  // Cleared entries stay in the store as the zero hash, so they are mapped to "not set" here.
  if (*v == es::Hash{}) return std::optional<es::Hash>();
  return std::optional<es::Hash>(*v);
}

// Hashes the prefix, the name and the hex id joined without separators: for "anchor-staged" that
// is 3 + 13 + 32 = 48 bytes. Entries are found by recomputing this address, so a change to the
// prefix, the order or the id's text form would hide the ones already stored.
es::Hash metadata_address_for_id(std::string_view name, const InstanceId& id) {
  std::string bytes = "hvc";
  bytes += name;
  bytes += id.to_string();
  return storage::content_hash(bytes_of(bytes));
}

RepositoryResult<void> store_current_branch_anchor(const Repository& r,
                                                   const RepositoryId& branch) {
  es::Hash value;
  // A branch id has 16 bytes and the stored value 32, so the id takes the first half. Readers copy
  // or compare just those 16 bytes.
  std::memcpy(value.bytes.data(), branch.data(), 16);
  return put_entry(r, "anchor-current-branch", value, "failed to store current anchor branch");
}

RepositoryResult<void> store_current_anchor(const Repository& r, const es::Hash& revision) {
  return put_entry(r, "anchor-current", revision, "failed to store current anchor");
}

RepositoryResult<void> store_staged_anchor(const Repository& r, const es::Hash& staged) {
  return put_entry(r, "anchor-staged", staged, "failed to store staged anchor");
}

// Writes the zero hash instead of deleting, because load_instance_entry reports zero as "not set".
RepositoryResult<void> clear_staged_anchor(const Repository& r) {
  return store_staged_anchor(r, es::Hash{});
}

// The layout is 32 bytes of revision followed by 16 bytes of branch id, 48 in total, with no
// header in front.
io::IoResult<LegacyAnchor> read_legacy_anchor_file(const std::filesystem::path& path) {
  auto head = io::io_read_head(path, 48);
  if (!head) return std::unexpected(head.error());
  // A short file is refused whole: one of 40 bytes would give a full revision but only half a
  // branch id.
  if (head->bytes.size() < 48) {
    return std::unexpected(io::IoError::with_kind(io::IoErrorKind::UnexpectedEof,
                                                  "anchor file ended before the anchor length"));
  }
  LegacyAnchor a;
  std::memcpy(a.revision.bytes.data(), head->bytes.data(), 32);
  std::memcpy(a.branch.data(), head->bytes.data() + 32, 16);
  return a;
}

// The branch entry decides which source is used. If it is set, the store's values are returned,
// even with no revision yet; if it is not, revision and branch both come from the legacy file, so
// the pair is not mixed from two sources.
RepositoryResult<CurrentAnchor> load_current_anchor(const Repository& r) {
  CurrentAnchor anchor;
  // Only an absent or zero entry falls back to the legacy file: a store that cannot be read
  // must not put the instance back on an older revision.
  auto revision = load_instance_entry(r, "anchor-current", r.instance_id);
  if (!revision) return std::unexpected(std::move(revision.error()));
  if (*revision) anchor.revision = **revision;
  auto branch = load_instance_entry(r, "anchor-current-branch", r.instance_id);
  if (!branch) return std::unexpected(std::move(branch.error()));
  if (*branch) {
    std::memcpy(anchor.branch.data(), (*branch)->bytes.data(), 16);
    if (!*revision) {
      // No revision yet is only so while the branch has none either: a missing entry whose
      // bucket was set aside as corrupt was lost with it, and reading it as "no revision"
      // would show the instance an empty tree (and every later check a wrong cause).
      const es::Hash key = metadata_address_for_id("anchor-current", r.instance_id);
      const std::string where = set_aside_note(r, key);
      // The loss is reported when there is a note for the key, the branch head loads and that head
      // is not zero. If one of these fails, the anchor is returned with no revision set, as for a
      // branch without commits.
      if (auto head = load_branch_value(r, "branch-head", anchor.branch);
          !where.empty() && head && *head != es::Hash{}) {
        return std::unexpected(es::RepositoryError::from_message(
            "The current revision anchor of this instance is lost" + where +
            ", while its branch is at revision " + facilities::text::hex_encode(head->bytes)));
      }
    }
    return anchor;
  }
  if (auto w = need_worktree(r); !w) return std::unexpected(std::move(w.error()));
  const auto file = r.repository_folder() / "current";
  if (!io::io_file_metadata(file)) {
    return std::unexpected(
        es::traced_error_from_message<es::RepositoryError>("anchor branch is missing"));
  }
  // An unreadable or short file gives the same error as an absent one, since an instance cannot do
  // without a branch.
  auto legacy = read_legacy_anchor_file(file);
  if (!legacy) {
    return std::unexpected(
        es::traced_error_from_message<es::RepositoryError>("anchor branch is missing"));
  }
  info("Loaded current anchor from legacy file (mutable store keys absent)");
  return CurrentAnchor{legacy->revision, legacy->branch};
}

// Having nothing staged is a normal state, so a missing, unreadable or zero legacy file yields an
// empty optional here, where load_current_anchor would fail. A store that cannot be read is still
// an error.
RepositoryResult<std::optional<es::Hash>> load_staged_anchor(const Repository& r) {
  auto staged = load_instance_entry(r, "anchor-staged", r.instance_id);
  if (!staged) return std::unexpected(std::move(staged.error()));
  if (*staged) return *staged;
  if (auto w = need_worktree(r); !w) return std::unexpected(std::move(w.error()));
  const auto file = r.repository_folder() / "staged";
  if (!io::io_file_metadata(file)) return std::optional<es::Hash>();
  auto legacy = read_legacy_anchor_file(file);
  if (!legacy || legacy->revision == es::Hash{}) return std::optional<es::Hash>();
  info("Loaded staged anchor from legacy file (mutable store key absent)");
  return std::optional<es::Hash>(legacy->revision);
}

RepositoryResult<AnchoredStates> load_anchored_states(const Repository& r) {
  auto current = load_current_anchor(r);
  if (!current) {
    return std::unexpected(es::RepositoryError::with_context(std::move(current.error()),
                                                             "Failed to deserialize anchor"));
  }
  AnchoredStates out;
  out.branch = current->branch;
  es::Address at;
  at.hash = current->revision;
  auto state = read_state_data(at, r);
  if (!state) return std::unexpected(es::convert<es::RepositoryError>(std::move(state.error())));
  out.current = std::move(*state);
  auto staged = load_staged_anchor(r);
  if (!staged) return std::unexpected(std::move(staged.error()));
  // A staged revision equal to the current one leaves `out.staged` unset and spares a second read
  // of the same state. Zero cannot get this far, as load_staged_anchor filters it from both
  // sources.
  if (*staged && **staged != current->revision) {
    es::Address s;
    s.hash = **staged;
    auto staged_state = read_state_data(s, r);
    if (!staged_state)
      return std::unexpected(es::convert<es::RepositoryError>(std::move(staged_state.error())));
    out.staged = std::move(*staged_state);
  }
  return out;
}

// Only an unreadable blob is an error. Fields that are absent from the record keep their defaults,
// so callers must expect an empty path or a zero id.
RepositoryResult<InstanceInfo> read_instance_info(const Repository& r, const es::Hash& metadata) {
  auto record = read_repository_blob(r, metadata);
  if (!record) {
    return std::unexpected(es::RepositoryError::with_context(
        std::move(record.error()), "failed to deserialize instance metadata"));
  }
  InstanceInfo out;
  const std::span<const std::uint8_t> bytes(record->data(), record->size());
  // The id is kept as hex, two digits for each of its 16 bytes; text of another length is skipped,
  // and a failed decode puts the id back to zero.
  if (auto text = metadata_get_text(bytes, "instance-id"); text && text->size() == 32) {
    if (!facilities::text::hex_decode_into(*text, out.instance_id.bytes)) out.instance_id = {};
  }
  if (auto path = metadata_get_text(bytes, "path")) out.path = std::string(*path);
  if (auto created = metadata_get_u64(bytes, "created")) out.created = *created;
  return out;
}

void report_other_instances_on_branch(const Repository& r, const RepositoryId& branch) {
  nlohmann::ordered_json ids = nlohmann::ordered_json::array();
  nlohmann::ordered_json paths = nlohmann::ordered_json::array();
  auto listed = list_instances(r);
  if (!listed) {
    // A warning only: without the list there is nobody to warn about.
    if (base::log_level_enabled(base::kLogWarn))
      base::vorn_log(base::kLogWarn, "vorn_revision::instance", listed.error().to_string());
    return;
  }
  for (const auto& reg : *listed) {
    if (reg.id == r.instance_id) continue;
    // An instance registered without a path cannot be checked on disk, so it stays in the list.
    if (!reg.path.empty() && instance_path_missing(reg.path)) continue;
    auto anchor = load_instance_entry(r, "anchor-current-branch", reg.id);
    // An unreadable anchor is treated like an unset one: this is a notice, and one bad entry
    // should not stop the rest.
    if (!anchor || !*anchor) continue;
    if (std::memcmp((*anchor)->bytes.data(), branch.data(), 16) != 0) continue;
    // Both arrays grow together, so the same index in each describes the same instance.
    ids.push_back(facilities::text::hex_encode(reg.id.bytes));
    paths.push_back(reg.path);
  }
  if (ids.empty()) return;
  nlohmann::ordered_json event;
  event["branch"] = facilities::text::hex_encode(branch);
  event["instanceIds"] = std::move(ids);
  event["instancePaths"] = std::move(paths);
  emit_context_event(kBranchMultipleInstanceEvent, facilities::json::dump_lossy(event));
}

}  // namespace vorn::revision
