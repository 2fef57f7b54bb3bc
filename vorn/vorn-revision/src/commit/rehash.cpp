/*
 * Recomputes the hashes and sizes of a node tree from the leaves up, after its nodes were
 * committed. A walk off a queue visits each staged folder: file and link children hand their
 * entries over at once, child folders are queued as visits of their own. When a folder's visit and
 * its child folders have ended, it hashes the gathered entries, stores the result in its node and
 * passes its own entry to its parent. Errors climb the same path to the root's result. A separate
 * last step, to be run after the rehash, moves the root node's hash and size into the tree root.
 */
#include "vorn-revision/commit/rehash.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "facilities/codec/blake3.hpp"
#include "facilities/runtime/walk_queue.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/util/task_failure.hpp"
#include "vorn-revision/util/tree_walk.hpp"

namespace vorn::revision {

namespace es = error_set;
namespace rt = facilities::runtime;

namespace {

constexpr std::string_view kTarget = "vorn_revision::commit";
constexpr std::string_view kLoadContext = "Failed deserializing state block";
// Keeps File, Link, ExternalNameDeprecated, Dirty and Discarded.
constexpr std::uint16_t kRehashedFlagsMask = 0x800F;

using EntryResult = std::expected<ChildHashEntry, StateError>;
using VoidResult = std::expected<void, StateError>;

// Shared by the folders of one walk; its pointers keep the repository and the state alive for as
// long as a queued visit may still need them.
struct RehashRun {
  std::shared_ptr<const Repository> repository;
  SharedState state;
  std::shared_ptr<const TaskBound> bound;
};

StateError load_failure(StateError&& error) {
  return error_with_context<StateError>(std::move(error), kLoadContext);
}

// The child's path for a log text; empty when it cannot be resolved.
std::string path_for_log(const RehashRun& run, std::uint32_t id) {
  auto path = resolve_node_path(*run.state, *run.repository, id);
  return path ? std::move(*path) : std::string();
}

std::string flags_text(std::uint16_t flags) { return fmt::format("{:x}", flags); }

// The entry of a file or link child once it is fully committed; an error stops the walk.
std::expected<ChildHashEntry, StateError> committed_leaf_entry(const RehashRun& run,
                                                               std::uint32_t child,
                                                               const StateNode& node) {
  if (node.flags & node_flags::Staged) {
    if (base::log_level_enabled(base::kLogInfo)) {
      base::vorn_log(base::kLogInfo, kTarget,
                     fmt::format("Node {} {} staged flags not cleared 0x{} address {}", child,
                                 path_for_log(run, child), flags_text(node.flags),
                                 es::address_to_text(node_address(node))));
    }
    return std::unexpected(
        StateError::from_message("Staged node remain after nodes were committed"));
  }
  if (node.flags & node_flags::Link) {
    if (base::log_level_enabled(base::kLogInfo)) {
      base::vorn_log(base::kLogInfo, kTarget,
                     fmt::format("Rehashing encountered link node {}, address {}", child,
                                 es::hash_to_text(node_address(node).hash)));
    }
    return ChildHashEntry::of(node);
  }
  // The hash is the first 32 bytes of the address. A zero hash passes with size 0, as for an empty
  // file; with any other size the content has no address and the walk fails. Links returned above
  // and are not held to this.
  bool zero_hash = std::all_of(node.address.begin(), node.address.begin() + 32,
                               [](std::uint8_t b) { return b == 0; });
  if (zero_hash && node.size != 0) {
    return std::unexpected(
        StateError::from_message("Node with zero hash remain after nodes were committed"));
  }
  return ChildHashEntry::of(node);
}

// A folder of the walk: its children's entries gather here; once the last child ended its
// hash and size are written and its own entry goes to its parent.
struct Folder final : rt::WalkJoin {
  // `out` is set for the root folder alone. The others are built with nullptr and report through
  // their parent.
  Folder(std::shared_ptr<rt::WalkJoin> parent, std::shared_ptr<const RehashRun> run,
         std::uint32_t id, VoidResult* out)
      : rt::WalkJoin(std::move(parent)), run(std::move(run)), id(id), out(out) {}

  // Called by the folder's own visit and by child folders as they finish, which may be on
  // different threads, hence the lock. Entries may arrive in any order, as they are sorted before
  // hashing.
  void take(const ChildHashEntry& e) {
    std::lock_guard lock(mu);
    entries.push_back(e);
    total += e.size();  // wraps, as the stored size does
  }
  void fail(StateError e) {
    std::lock_guard lock(mu);
    // Only the first error is kept; later ones from sibling folders are dropped.
    if (!error) error = std::move(e);
  }

  // Writes the folder's hash and size; its entry as its node now reads.
  EntryResult rehashed() {
    const std::uint32_t index = node_block_index(id);
    auto block = ensure_state_block_loaded(*run->state, *run->repository, index);
    if (!block) return std::unexpected(load_failure(std::move(block.error())));
    // An unchanged folder skips the write but still returns its stored entry, because the parent's
    // hash covers it as well.
    if (!unchanged) {
      const es::Hash digest = hash_child_entries(entries);
      bool was_clear;
      {
        auto guard = (*block)->write();
        StateNode& node = guard->image->nodes[node_slot(id)];
        std::memcpy(node.address.data(), digest.bytes.data(), 32);
        node.size = total;
        // Staged is not in the mask, so the folder stops being staged here. The flags are no part
        // of a child entry, so this changes no hash.
        node.flags &= kRehashedFlagsMask;
        was_clear = guard->mark_modified();
      }
      // Only the write that turns a clear block into a modified one registers it and marks the
      // state. The block's write guard is already released at this point.
      if (was_clear) {
        state_track_handle(*run->state, *block, index);
        state_mark_modified(*run->state);
      }
    }
    return ChildHashEntry::of(read_node_record(**block, node_slot(id)));
  }

  // Runs when nothing can add to this folder any more, so it reads `error` without the lock. A
  // folder with an error is not rehashed and keeps its old hash, though child folders that ended
  // well have been rewritten by then. On success the root leaves `*out` as it was, which is the
  // success value.
  void finish() override {
    // The cast relies on folders of this walk having no other kind of parent than a Folder.
    auto* up = static_cast<Folder*>(parent());
    if (error) {
      if (up) {
        up->fail(std::move(*error));
      } else {
        *out = std::unexpected(std::move(*error));
      }
      return;
    }
    EntryResult entry = rehashed();
    if (!up) {
      if (!entry) *out = std::unexpected(std::move(entry.error()));
    } else if (!entry) {
      up->fail(std::move(entry.error()));
    } else {
      up->take(*entry);
    }
  }

  const std::shared_ptr<const RehashRun> run;
  const std::uint32_t id;
  VoidResult* const out;  // the root's
  std::mutex mu;
  std::vector<ChildHashEntry> entries;
  std::uint64_t total = 0;
  std::optional<StateError> error;
  bool unchanged = false;  // a folder that is not staged keeps its hash
};

// Takes each file and link child's entry and queues each child folder; the folder ends with
// its visit.
void visit(rt::WalkQueue& queue, const std::shared_ptr<Folder>& self) {
  const RehashRun& r = *self->run;
  const std::uint32_t id = self->id;
  // The lambda turns each early exit into one optional, so the call that ends the visit is reached
  // on every return. Without that call the folder would never finish.
  std::optional<StateError> error = [&]() -> std::optional<StateError> {
    auto block = ensure_state_block_loaded(*r.state, *r.repository, node_block_index(id));
    if (!block) return load_failure(std::move(block.error()));
    const StateNode folder = read_node_record(**block, node_slot(id));
    // The root, id 0, is walked even when it is not staged. Any other folder without the flag ends
    // here, and nothing below it is read.
    if (id != 0 && !(folder.flags & node_flags::Staged)) {
      self->unchanged = true;
      return std::nullopt;
    }
    auto cursor = ChildCursor::first(*r.state, *r.repository, id, folder);
    if (!cursor) return load_failure(std::move(cursor.error()));
    for (;;) {
      auto next = cursor->next();
      if (!next) return load_failure(std::move(next.error()));
      if (!*next) return std::nullopt;
      const std::uint32_t child = (*next)->id;
      const StateNode& node = (*next)->node;
      // The equality asks for every bit of StagedDelete, where a bare `&` would accept any one of
      // them.
      if ((node.flags & node_flags::StagedDelete) == node_flags::StagedDelete) {
        if (base::log_level_enabled(base::kLogError)) {
          base::vorn_log(
              base::kLogError, kTarget,
              fmt::format("Encountered deleted node {} when rehashing directory node {}: {}", child,
                          id, path_for_log(r, child)));
        }
        return StateError::from_message("Deleted node remains after nodes were committed");
      }
      if (node.flags & node_flags::Dirty) {
        if (base::log_level_enabled(base::kLogInfo)) {
          base::vorn_log(base::kLogInfo, kTarget,
                         fmt::format("Node {} {} dirty flags not cleared 0x{} address {}", child,
                                     path_for_log(r, child), flags_text(node.flags),
                                     es::address_to_text(node_address(node))));
        }
        return StateError::from_message("Dirty node remain after nodes were committed");
      }
      if (node.flags & (node_flags::File | node_flags::Link)) {
        auto entry = committed_leaf_entry(r, child, node);
        if (!entry) return std::move(entry.error());
        self->take(*entry);
        continue;
      }
      // Announced before the push: a queued visit could otherwise end before it was counted, and
      // this folder would hash without that child's entry.
      self->expect();
      queue.push([self, child](rt::WalkQueue& q) {
        visit(q, std::make_shared<Folder>(self, self->run, child, nullptr));
      });
    }
  }();
  // Child folders queued before the error still run. This folder finishes after them and then
  // passes the error up.
  if (error) self->fail(std::move(*error));
  rt::WalkJoin::end(self);
}

}  // namespace

// Fixed layout: name hash at byte 0, mode at 8, the 48 address bytes from 12 to 59, size at 64.
// Bytes 60 to 63 are not written here, yet they are hashed with the rest, so they have to be the
// same in every entry. Moving a field changes the hash of every folder that has children.
ChildHashEntry ChildHashEntry::of(const StateNode& node) {
  ChildHashEntry e;
  store_u64(e.bytes.data(), node.name_hash);
  store_u32(e.bytes.data() + 8, node.mode);
  std::memcpy(e.bytes.data() + 12, node.address.data(), 48);
  store_u64(e.bytes.data() + 64, node.size);
  return e;
}

// Sorts the caller's vector in place. With distinct name hashes the digest depends on the entries
// alone, not on the order in which they arrived. An empty folder gets the BLAKE3 hash of no input,
// which is not the zero hash.
es::Hash hash_child_entries(std::vector<ChildHashEntry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const ChildHashEntry& a, const ChildHashEntry& b) {
    return a.name_hash() < b.name_hash();
  });
  facilities::codec::Blake3Hasher hasher;
  for (const auto& e : entries) hasher.update(e.bytes);
  es::Hash h;
  h.bytes = hasher.finalize();
  return h;
}

std::expected<void, StateError> rehash_node(const std::shared_ptr<const Repository>& repository,
                                            const SharedState& state, std::uint32_t id,
                                            const std::shared_ptr<const TaskBound>& bound) {
  // A null bound is replaced by a default TaskBound of this call's own.
  auto run = std::make_shared<const RehashRun>(
      RehashRun{repository, state, bound ? bound : std::make_shared<const TaskBound>()});
  // Folders off an explicit queue: none waits on another, so no width or depth can run a pool
  // or a stack out.
  VoidResult out;
  // Two results come back: `walked` tells whether the walk itself ran to its end, `out` what the
  // root folder reported. `out` is a local that the walk writes through a pointer, so the walk
  // must be over before this function returns.
  auto walked = run_tree_walk(*run->bound, [&](rt::WalkQueue& queue) {
    visit(queue, std::make_shared<Folder>(nullptr, run, id, &out));
  });
  if (!walked)
    return std::unexpected(task_failure<StateError>(walked.error(), "Recursion task failed"));
  return out;
}

// Works only on a first node block that is still in memory; without one it returns success and
// leaves the tree root as it is.
std::expected<void, StateError> update_tree_root_hash(const RevisionState& state,
                                                      const Repository& repository) {
  NodeBlockHandle block;
  {
    auto c = state.contents.read();
    if (!c->node_blocks.empty()) block = c->node_blocks.front().lock();
  }
  if (!block) return {};
  es::Hash root;
  std::uint64_t size;
  bool was_clear;
  {
    auto guard = block->write();
    StateNode& node = guard->image->nodes[0];
    std::memcpy(root.bytes.data(), node.address.data(), 32);
    size = node.size;
    // The hash is moved, not copied: the root node keeps zeros for hash and size, and the values
    // live on in the tree root. Only the 32 hash bytes are cleared; the rest of the address stays.
    std::memset(node.address.data(), 0, 32);
    node.size = 0;
    was_clear = guard->mark_modified();
  }
  if (was_clear) {
    state_track_handle(state, block, 0);
    state_mark_modified(state);
  }
  return update_tree_root(state, repository, root, size);
}

}  // namespace vorn::revision
