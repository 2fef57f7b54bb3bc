/*
 * Gives a worktree its instance id and keeps that id registered in the mutable store.
 * settle_instance_id reuses the id registered for the same path or generates one, and writes it to
 * the instance file. complete_write_open then registers the id if the store has no entry for it
 * and moves anchors out of the old files into the store. A registration is a metadata blob whose
 * address is stored under a key derived from the id, which is how list_instances finds its way
 * back to the path.
 */
#include "vorn-revision/instance.hpp"

#include <chrono>
#include <cstring>

#include "facilities/text/utf8_lossy.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-io/whole_file.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/metadata_record.hpp"
#include "vorn-revision/repository_metadata.hpp"
#include "vorn-storage/defragment.hpp"
#include "vorn-storage/fragment_engine.hpp"
#include "vorn-storage/hash.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;
namespace base = vorn::base;

namespace {
void info(std::string_view target, const std::string& m) {
  if (base::log_level_enabled(base::kLogInfo)) base::vorn_log(base::kLogInfo, target, m);
}
void error_log(std::string_view target, const std::string& m) {
  if (base::log_level_enabled(base::kLogError)) base::vorn_log(base::kLogError, target, m);
}
constexpr std::string_view kRepo = "vorn_revision::repository";
constexpr std::string_view kInstance = "vorn_revision::instance";

// Wall-clock time is needed because the value is stored and read by later processes; a steady
// clock has no meaning outside its own run.
std::uint64_t now_unix_millis() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

constexpr auto kInstanceType = static_cast<std::uint32_t>(storage::MutableKeyType::instance);
}  // namespace

// Copies the first 16 bytes of the repository id unchanged, so the same id leads to the same
// partition in every store call here.
storage::Partition Repository::partition() const {
  storage::Partition p;
  std::memcpy(p.bytes.data(), repository_id.data(), 16);
  return p;
}

// The key depends on the id alone, so registering an id again writes to the same entry. Changing
// the literal would make existing registrations unreachable by id.
es::Hash instance_key(const InstanceId& id) {
  return metadata_address_for_id("instance-metadata", id);
}

// The file holds the raw id bytes, not their text form.
io::IoResult<void> write_instance_file(const std::filesystem::path& path, const InstanceId& id) {
  auto w = io::io_write_file(path, id.bytes, true);
  if (!w) return std::unexpected(w.error());
  return {};
}

// Writes the metadata blob first and the entry pointing to it second, so the entry never names a
// blob that failed to be written. Any failing step returns with its own context text.
RepositoryResult<void> register_instance(const Repository& r) {
  const std::string path = normalize_path(r.worktree.string());
  MetadataBytes record;
  auto step = [](MetadataResult<void> s, const char* context) {
    return es::with_context<es::RepositoryError>(std::move(s), context);
  };
  if (auto s = step(metadata_set_text(record, "instance-id", r.instance_id.to_string()),
                    "failed to set instance ID in metadata");
      !s) {
    return s;
  }
  if (auto s = step(metadata_set_text(record, "path", path), "failed to set path in metadata");
      !s) {
    return s;
  }
  if (auto s = step(metadata_set_u64(record, "created", now_unix_millis()),
                    "failed to set created in metadata");
      !s) {
    return s;
  }
  auto address = es::with_context<es::RepositoryError>(write_repository_blob(r, record),
                                                       "failed to serialize instance metadata");
  if (!address) return std::unexpected(std::move(address.error()));
  // The blob alone registers nothing; the entry below does, and that is the step the write token
  // guards.
  if (!r.write_token) {
    return std::unexpected(es::RepositoryError::make(es::kinds::WriteRequired{}));
  }
  auto put = es::with_context<es::RepositoryError>(
      r.mutable_store->store(r.partition(), instance_key(r.instance_id), *address, kInstanceType),
      "failed to store instance registration");
  if (!put) return put;
  info(kInstance, "Registered instance " + r.instance_id.to_string() + " with metadata hash " +
                      es::hash_to_text(*address));
  return {};
}

// A missing store is an error, but a single record that cannot be read or has a zero id is
// skipped, so it does not hide the others.
RepositoryResult<std::vector<InstanceRegistration>> list_instances(const Repository& r) {
  if (!r.mutable_store) {
    return std::unexpected(es::RepositoryError::with_context(
        es::RepositoryError::from_message("repository has no mutable store"),
        "failed to list instances"));
  }
  std::vector<InstanceRegistration> out;
  auto receiver = r.mutable_store->list(r.partition(), kInstanceType);
  while (auto entry = receiver.recv()) {
    if (entry->value == es::Hash{}) continue;  // an unregistered instance: nothing to read
    auto info = read_instance_info(r, entry->value);
    if (!info || info->instance_id.is_zero()) continue;
    out.push_back(InstanceRegistration{info->instance_id, std::move(info->path), info->created});
  }
  return out;
}

// A failed listing looks like an empty one. In settle_instance_id this means that a new id is
// generated instead of the call failing.
std::vector<InstanceRegistration> list_instance_registrations(const Repository& r) {
  auto listed = list_instances(r);
  if (!listed) return {};
  return std::move(*listed);
}

RepositoryResult<InstanceId> settle_instance_id(const std::filesystem::path& worktree,
                                                const std::filesystem::path& folder,
                                                const RepositoryId& repository,
                                                const ImmutableStoreHandle& immutable,
                                                const MutableStoreHandle& mutable_store) {
  // No full repository exists at this stage, so a temporary one is filled with just the fields
  // that listing the registrations needs.
  Repository provisional;
  provisional.worktree = worktree;
  provisional.repository_id = repository;
  provisional.immutable_store = immutable;
  provisional.mutable_store = mutable_store;
  const std::string mine = normalize_path(worktree.string());
  std::optional<InstanceId> found;
  for (const auto& reg : list_instance_registrations(provisional)) {
    // Both sides are normalized, so a different spelling of the same path still matches. The first
    // match in listing order wins.
    if (normalize_path(reg.path) == mine && !reg.id.is_zero()) {
      info(kInstance, "Recovered instance ID " + reg.id.to_string() + " from path match");
      found = reg.id;
      break;
    }
  }
  // A generated id is not registered here; complete_write_open does that when it finds no entry
  // for it.
  if (!found) {
    info(kRepo, "No matching instance found, generating new instance ID");
    found = InstanceId::generate();
  }
  auto written = es::with_context<es::RepositoryError>(
      write_instance_file(folder / "instance", *found),
      "Failed to write local repository state: failed to write instance ID");
  // An id that could not be saved is not handed out, since the next run would not find it in the
  // file.
  if (!written) return std::unexpected(std::move(written.error()));
  info(kRepo, "Instance ID set to: " + found->to_string());
  return *found;
}

// Requires a mutable store, which is used without a null test. Registration and staged anchor
// problems are logged and the open goes on, whereas a problem with the current anchor or with
// flushing is returned.
RepositoryResult<void> complete_write_open(const Repository& r) {
  // A failed lookup is treated like a missing or zero entry, so either leads to a registration
  // attempt.
  auto registered = r.mutable_store->get(r.partition(), instance_key(r.instance_id), kInstanceType);
  if (!registered || *registered == es::Hash{}) {
    if (auto reg = register_instance(r); !reg) {
      error_log(kRepo, "Failed to register instance: " + reg.error().to_string());
    }
  }
  const std::filesystem::path folder = r.repository_folder();
  bool current_moved = false;
  bool staged_moved = false;
  // A file is stored only where its entry is absent or zero: an entry already there is newer
  // than any file an older client left, so the file only goes away.
  if (io::io_file_metadata(folder / "current")) {
    auto anchor = es::with_context<es::RepositoryError>(read_legacy_anchor_file(folder / "current"),
                                                        "Failed to deserialize repository anchor");
    if (!anchor) return std::unexpected(std::move(anchor.error()));
    // Both entries are loaded before anything is stored, so the tests below see the state from
    // before this migration.
    auto branch = es::with_context<es::RepositoryError>(
        load_instance_entry(r, "anchor-current-branch", r.instance_id),
        "Failed to serialize repository anchor");
    if (!branch) return std::unexpected(std::move(branch.error()));
    auto revision = es::with_context<es::RepositoryError>(
        load_instance_entry(r, "anchor-current", r.instance_id),
        "Failed to serialize repository anchor");
    if (!revision) return std::unexpected(std::move(revision.error()));
    if (!*branch) {
      if (auto s =
              es::with_context<es::RepositoryError>(store_current_branch_anchor(r, anchor->branch),
                                                    "Failed to serialize repository anchor");
          !s) {
        return s;
      }
    }
    // The file's revision belongs to the file's branch, so it is used only if the branch was
    // absent too. With both absent, both are stored; with only the revision absent, nothing is,
    // because the existing branch may be a different one.
    if (!*revision && !*branch) {
      if (auto s = es::with_context<es::RepositoryError>(store_current_anchor(r, anchor->revision),
                                                         "Failed to serialize repository anchor");
          !s) {
        return s;
      }
    }
    // Reached also when the entries already existed and nothing was stored: the file is obsolete
    // either way and can go.
    current_moved = true;
  }
  if (io::io_file_metadata(folder / "staged")) {
    auto anchor = read_legacy_anchor_file(folder / "staged");
    auto present = load_instance_entry(r, "anchor-staged", r.instance_id);
    // If the file or the entry cannot be read, staged_moved stays false, so the file is kept and a
    // later open can try again.
    if (!anchor) {
      error_log(kRepo, "Failed to read file-based staged anchor for migration: " +
                           anchor.error().to_string());
    } else if (!present) {
      error_log(kRepo, "Failed to migrate staged anchor revision: " + present.error().to_string());
    } else if (*present) {
      // An existing entry wins over the file, which is then only removed.
      staged_moved = true;
    } else if (auto s = store_staged_anchor(r, anchor->revision); !s) {
      error_log(kRepo, "Failed to migrate staged anchor revision: " + s.error().to_string());
    } else {
      staged_moved = true;
    }
  }
  // Flushing must come before the files are removed, as until then they may be the only durable
  // copy of the anchors. A failed flush returns with both files still in place.
  if (current_moved || staged_moved) {
    if (auto f = flush_stores(r); !f) return f;
  }
  if (current_moved) {
    // A failed removal is only logged: the anchor is already in the store, and the next open meets
    // the file again.
    if (auto rm = io::io_remove_file(folder / "current"); !rm) {
      error_log(kRepo, "Failed to remove old current anchor file: " + rm.error().to_string());
    }
    info(kRepo, "Migrated file-based current anchor to mutable store");
  }
  if (staged_moved) {
    if (auto rm = io::io_remove_file(folder / "staged"); !rm) {
      error_log(kRepo, "Failed to remove old staged anchor file: " + rm.error().to_string());
    }
    info(kRepo, "Migrated file-based staged anchor to mutable store");
  }
  return {};
}

}  // namespace vorn::revision
