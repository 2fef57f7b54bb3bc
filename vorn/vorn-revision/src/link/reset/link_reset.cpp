/*
 * Undoes a staged add, update or removal of a link, in the staged registry and on disk. Resetting
 * an add drops the registry entry and the folder; resetting an update or a removal finds the
 * committed record in the current state, writes it back to the staged link list and has the folder
 * synced to it. That sync is a service which must be installed through `set_link_reset_services`
 * first, or those two resets return an error. The link's folder path is checked by `link_folder`
 * before the folder is touched.
 */
#include "vorn-revision/link/link_reset.hpp"

#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "vorn-base/log.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-io/io_metadata.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/fs/realize.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/state_data.hpp"

namespace vorn::revision {

namespace es = error_set;
namespace fs = std::filesystem;
using Void = std::expected<void, es::StateError>;

namespace {

// Built on the first call, so it is ready even when a static initializer elsewhere installs the
// services.
std::mutex& services_lock() {
  static std::mutex lock;
  return lock;
}
// Callers must hold `services_lock()` while they use the returned reference.
LinkResetServices& services() {
  static LinkResetServices s;
  return s;
}
// Hands out a copy, so a service runs with the lock released and may itself install services
// without blocking on it.
LinkResetServices current_services() {
  std::lock_guard lock(services_lock());
  return services();
}

es::StateError failed(std::string_view message) { return es::StateError::from_message(message); }

// An empty path must stop here: joined with a link's path it would give a relative path, resolved
// against the process's current folder.
std::expected<fs::path, es::StateError> working_tree(const Repository& repository) {
  if (repository.worktree.empty())
    return std::unexpected(failed("repository context has no working-tree path"));
  return repository.worktree;
}

// The link's folder on disk: below the working tree, and reached through no link (a parent
// folder that is a link would let the removal reach outside the working tree).
std::expected<fs::path, es::StateError> link_folder(const fs::path& worktree,
                                                    std::string_view path) {
  // An empty path would name the working tree itself, and resetting an add would then remove the
  // whole tree.
  if (path.empty()) return std::unexpected(failed("the working-tree root is not a link folder"));
  fs::path folder = worktree;
  std::size_t at = 0;
  // For `a/b/c` the steps `a` and `b` are appended and tested for being links, while `c` ends the
  // loop before that test, so only parents are tested. An empty step is rejected too, which rules
  // out `/a`, `a//b` and `a/`.
  while (true) {
    std::size_t slash = path.find('/', at);
    std::string_view step =
        path.substr(at, slash == std::string_view::npos ? path.npos : slash - at);
    if (step.empty() || step == "." || step == "..") {
      return std::unexpected(failed(fmt::format("invalid path: {}", path)));
    }
    folder /= std::string(step);
    if (slash == std::string_view::npos) break;
    auto meta = io::io_link_metadata(folder);
    if (meta && meta->is_symlink()) {
      return std::unexpected(failed(fmt::format("link folder reached through a link: {}", path)));
    }
    at = slash + 1;
  }
  return folder;
}

// The staged link node's record fields: its link id lives in the address's last 16 bytes.
std::array<std::uint8_t, 16> link_id_of(const StateNode& node) {
  std::array<std::uint8_t, 16> id{};
  // Copies bytes 32 to 47, so the address must be at least 48 bytes long.
  std::memcpy(id.data(), node.address.data() + 32, 16);
  return id;
}

// The committed registry record of the staged link node `node`.
std::expected<LinkRecordFields, es::StateError> committed_record(const RevisionState& staged,
                                                                 const RevisionState& current,
                                                                 const Repository& repository,
                                                                 std::uint32_t node) {
  // The node comes from the staged state but the record from the current one, so the link must
  // have the same node number in both.
  auto loaded = load_state_node(staged, repository, node);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const std::array<std::uint8_t, 16> link_id = link_id_of(*loaded);
  auto list = get_link_list(current, repository);
  if (list) {
    for (const LinkRecord& r : *list) {
      // A record holds the link id in its first 16 bytes and the node number at offset 64. Both
      // must agree; the same link id under another node is a different entry.
      if (std::memcmp(&r[0], link_id.data(), 16) == 0 && load_u32(&r[64]) == node)
        return LinkRecordFields::of(r);
    }
  }
  // A list that could not be read keeps its own error, and only a list without a match gives
  // `LinkNotFound`. Both get the same context.
  es::StateError error =
      list ? es::StateError::make(es::kinds::LinkNotFound{}) : std::move(list.error());
  return std::unexpected(
      es::StateError::with_context(std::move(error), "Failed to find link registry entry"));
}

// Installs the stored link list in the state unless one is there (another task's wins).
Void ensure_link_list(const RevisionState& state, const Repository& repository) {
  // The read lock is gone once this condition is evaluated, so the stored list is read with no
  // lock held.
  if (state.contents.read()->link_list) return {};
  auto stored = read_link_list(state, repository);
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto c = state.contents.write();
  // Tested again under the write lock: a list installed in the meantime may already carry edits,
  // which an overwrite would lose.
  if (!c->link_list) c->link_list = std::move(*stored);
  return {};
}

Void sync_folder(const std::shared_ptr<const Repository>& repository,
                 const LinkRecordFields& record, const fs::path& folder) {
  const auto s = current_services();
  // The service is an empty function until one is installed, and calling it in that state would
  // throw instead of returning an error.
  if (!s.sync_link_target) return std::unexpected(failed("no link folder sync is available"));
  return s.sync_link_target(open_linked_repository(repository, record.link_id), record, folder);
}

}  // namespace

void set_link_reset_services(LinkResetServices s) {
  std::lock_guard lock(services_lock());
  services() = std::move(s);
}

// Turns a failed file operation into a state error with `prepared` as its context; on success
// `prepared` is dropped. The failure is also logged here, so callers only pass the result on.
Void attach_io_error(const io::IoResult<void>& result, es::StateError prepared) {
  if (result) return {};
  const io::IoError& error = result.error();
  auto context = current_execution_context();
  // With no execution context the error is logged; only a context that asks for silence suppresses
  // it.
  if (!(context && context->suppress_error_log)) {
    std::string diagnostic = fmt::format(
        "IoError {{ kind: {}, code: {}, message: \"{}\" }}", io::io_error_kind_text(error.kind()),
        error.raw_os_error() ? std::to_string(*error.raw_os_error()) : std::string("none"),
        error.message());
    base::vorn_log(5, "vorn_revision::error",
                   fmt::format("{}: {} | {}", prepared.to_string(), error.to_string(), diagnostic));
  }
  return std::unexpected(es::StateError::with_context(io::IoError(error), prepared.to_string()));
}

// Can be repeated without adding duplicates: an entry with the same link id and node is left as it
// is, even if its branch or signature differs from `record`.
Void restore_link_registry_entry(const RevisionState& state, const Repository& repository,
                                 const LinkRecordFields& record) {
  // Must run before the write lock below is taken, because it locks `contents` itself.
  if (auto r = ensure_link_list(state, repository); !r) return r;
  auto c = state.contents.write();
  for (const LinkRecord& r : *c->link_list) {
    if (std::memcmp(&r[0], record.link_id.data(), 16) == 0 && load_u32(&r[64]) == record.local_node)
      return {};
  }
  c->link_list->push_back(record.record());
  return {};
}

// Copies only the branch and signature from `from`; the other fields keep their staged values.
// Unlike the restore, it appends nothing, and a missing entry is an error.
Void update_link_registry_entry(const RevisionState& state, const Repository& repository,
                                const LinkRecordFields& from) {
  if (auto r = ensure_link_list(state, repository); !r) return r;
  auto c = state.contents.write();
  for (LinkRecord& r : *c->link_list) {
    if (std::memcmp(&r[0], from.link_id.data(), 16) != 0 || load_u32(&r[64]) != from.local_node)
      continue;
    LinkRecordFields fields = LinkRecordFields::of(r);
    fields.branch = from.branch;
    fields.signature = from.signature;
    r = fields.record();
    return {};
  }
  return std::unexpected(es::StateError::make(es::kinds::LinkNotFound{}));
}

// Lookups and path checks come first, so a bad path or an unreadable node fails before the
// registry or the disk is changed. What follows depends on whether the current state has a node at
// the same path: if so, an empty folder is put back for it, otherwise the emptied parent folders
// are pruned.
Void reset_staged_add_link(const std::shared_ptr<const Repository>& repository,
                           const SharedState& staged, const SharedState& current,
                           std::uint32_t link_node, const SharedPath& path) {
  const Repository& repo = *repository;
  auto worktree = working_tree(repo);
  if (!worktree) return std::unexpected(std::move(worktree.error()));
  auto node = load_state_node(*staged, repo, link_node);
  if (!node) return std::unexpected(std::move(node.error()));
  // The caller's path is only the fallback for a node whose path cannot be resolved in the staged
  // state.
  auto staged_path = resolve_node_path(*staged, repo, link_node);
  const std::string text = staged_path ? *staged_path : std::string(path.display());
  auto folder = link_folder(*worktree, text);
  if (!folder) return std::unexpected(std::move(folder.error()));

  // Stays `kNoNode` unless the current state has a node of this very repository at the path. A hit
  // in another repository is ignored, because its node number would point into the wrong blocks
  // here.
  std::uint32_t occupant = kNoNode;
  if (auto at = resolve_state_path(text, *current, repo);
      at && at->repository_id == repo.repository_id && at->node != 0 && at->node != kNoNode) {
    occupant = at->node;
  }
  if (auto r = remove_link_registry_entry(*staged, repo, link_id_of(*node), link_node); !r) {
    return std::unexpected(
        es::StateError::with_context(std::move(r.error()), "Failed to remove link registry entry"));
  }
  // As a tree, links inside it removed as links: the realized linked repository is all ours.
  io::IoResult<void> removed = io::io_remove_dir_all(*folder);
  // A folder that is already gone is the wanted result, so it counts as success.
  if (!removed && removed.error().kind() == io::IoErrorKind::NotFound) removed = {};
  if (auto r = attach_io_error(removed, failed("Failed to remove realized link directory")); !r)
    return r;

  if (occupant != kNoNode) {
    if (auto r = attach_io_error(io::io_create_dir_all(*folder),
                                 failed("Failed to recreate placeholder directory"));
        !r) {
      return r;
    }
    // The occupant's number came from the current state but selects a block and slot of the staged
    // one, so this relies on a node having the same number in both.
    auto block = ensure_state_block_loaded(*staged, repo, node_block_index(occupant));
    if (!block) {
      return std::unexpected(es::StateError::with_context(std::move(block.error()),
                                                          "Failed deserializing state node block"));
    }
    auto guard = (*block)->write();
    std::uint16_t& flags = guard->image->nodes[node_slot(occupant)].flags;
    // Keeps bit 15 and bits 0 to 2 and clears bits 3 to 14: 0x8013 becomes 0x8003.
    flags &= 0x8007;
    if (guard->mark_modified()) {
      state_track_handle(*staged, *block, node_block_index(occupant));
      state_mark_modified(*staged);
    }
    return {};
  }
  // Prune the folders the link leaves empty, nearest first, never the root.
  PathPair pair{text, std::string(path.lower())};
  // After removing `a/b/c` this tries `a/b`, then `a`, and stops at the empty path. A folder that
  // still has content cannot be removed, which ends the loop; that is the normal way out and no
  // error.
  while (true) {
    pair.pop();
    if (pair.display.empty()) break;
    auto root = working_tree(repo);
    if (!root) return std::unexpected(std::move(root.error()));
    if (!io::io_remove_dir(*root / pair.display)) break;
  }
  return {};
}

Void reset_staged_update_link(const std::shared_ptr<const Repository>& repository,
                              const SharedState& staged, const SharedState& current,
                              std::uint32_t link_node, const SharedPath& path) {
  const Repository& repo = *repository;
  auto record = committed_record(*staged, *current, repo, link_node);
  if (!record) return std::unexpected(std::move(record.error()));
  auto worktree = working_tree(repo);
  if (!worktree) return std::unexpected(std::move(worktree.error()));
  auto folder = link_folder(*worktree, path.display());
  if (!folder) return std::unexpected(std::move(folder.error()));
  // The folder is synced before the registry entry changes, so a failed sync leaves the staged
  // entry as it was.
  if (auto r = sync_folder(repository, *record, *folder); !r) return r;
  if (auto r = update_link_registry_entry(*staged, repo, *record); !r) {
    return std::unexpected(
        es::StateError::with_context(std::move(r.error()), "Failed to update link registry entry"));
  }
  return {};
}

Void reset_staged_remove_link(const std::shared_ptr<const Repository>& repository,
                              const SharedState& staged, const SharedState& current,
                              std::uint32_t link_node, const SharedPath& path) {
  const Repository& repo = *repository;
  auto record = committed_record(*staged, *current, repo, link_node);
  if (!record) return std::unexpected(std::move(record.error()));
  // Here the registry entry goes back before the folder is rebuilt. If a later step fails, the
  // entry stays restored, and a second call finds it and adds no duplicate.
  if (auto r = restore_link_registry_entry(*staged, repo, *record); !r) {
    return std::unexpected(es::StateError::with_context(std::move(r.error()),
                                                        "Failed to restore link registry entry"));
  }
  auto worktree = working_tree(repo);
  if (!worktree) return std::unexpected(std::move(worktree.error()));
  auto folder = link_folder(*worktree, path.display());
  if (!folder) return std::unexpected(std::move(folder.error()));
  // The removal may have taken parent folders along, so missing ones are created too before the
  // sync fills the folder.
  if (auto r = attach_io_error(io::io_create_dir_all(*folder),
                               failed("Failed to recreate link directory"));
      !r) {
    return r;
  }
  return sync_folder(repository, *record, *folder);
}

}  // namespace vorn::revision
