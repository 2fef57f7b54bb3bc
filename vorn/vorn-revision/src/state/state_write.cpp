/*
 * Writes a modified state to the immutable store from the leaves up. Changed blocks are stored
 * first, their hashes go into the block lists, the list hashes into the tree, the tree and link
 * list hashes into the state data, and the hash of that data becomes the state's address. Blocks
 * are stored by parallel tasks while the state may still be edited, so each written block reports
 * the edit count it was stored with. After the write these counts decide which blocks become clean
 * and whether the state needs another write.
 */
#include "vorn-revision/state/state_write.hpp"

#include <fmt/format.h>

#include <cstring>

#include "facilities/runtime/task_set.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/state/file_metadata_block.hpp"
#include "vorn-revision/state/state_tree.hpp"
#include "vorn-storage/hash.hpp"

namespace vorn::revision {

namespace es = error_set;
namespace rt = facilities::runtime;

namespace {

constexpr std::string_view kStateTarget = "vorn_revision::state";

// Keeps the first error a task returned and, apart, the last task that could not run.
template <class T>
struct TaskErrors {
  std::optional<StateError> returned;
  std::optional<StateError> failed;

  // Runs on the thread that joins the tasks, so the ok callback may change the caller's lists
  // without a lock. It is called only for a task that ran and succeeded.
  void take(std::expected<std::expected<T, StateError>, rt::JoinError>&& outcome,
            std::string_view join_context, const std::function<void(T&&)>& ok) {
    if (!outcome) {
      failed = task_join_error(std::move(outcome.error()), join_context);
    } else if (!*outcome) {
      if (!returned) returned = std::move(outcome->error());
    } else {
      ok(std::move(**outcome));
    }
  }
  // An error a task returned is preferred to a join failure, and both are moved out, so this is to
  // be called once.
  std::optional<StateError> first() {
    if (returned) return std::move(returned);
    return std::move(failed);
  }
};

// Makes a list with 32 bytes for each block of the tree. With a block count of 3 the size is 96
// bytes: a cached list of 64 bytes keeps its two hashes and gains 32 zero bytes for the third
// block. A longer cached list is an error, as cutting it would lose hashes.
std::expected<std::vector<std::uint8_t>, StateError> base_list(
    const std::vector<std::uint8_t>& cached, std::uint32_t block_count, std::string_view what) {
  const std::uint64_t want = std::uint64_t{block_count} * 32;
  if (cached.size() > want) {
    return std::unexpected(StateError::from_string(
        fmt::format("{} holds {} entries, more than the tree's block count {}", what,
                    cached.size() / 32, block_count)));
  }
  std::vector<std::uint8_t> list = cached;
  list.resize(want);
  return list;
}

// The cached list, read from the store first when the state never loaded it (a write that
// only adds blocks must not drop the hashes of the stored ones).
std::expected<std::vector<std::uint8_t>, StateError> cached_list(const RevisionState& state,
                                                                 const Repository& repository,
                                                                 const es::Hash& stored,
                                                                 bool node_list) {
  // Copies the list so that the lock is released before the store is read.
  auto current = [&] {
    auto c = state.contents.read();
    return node_list ? c->node_block_list : c->file_metadata_block_list;
  };
  auto list = current();
  if (!list.empty() || storage::is_zero_hash(stored)) return list;
  // One loader per list runs at a time. Whoever waited for the permit looks at the cache again and
  // usually finds the list already there.
  auto permit = (node_list ? state.node_block_list_load : state.file_metadata_list_load).acquire();
  list = current();
  if (!list.empty()) return list;
  auto options = state_block_read_options(repository);
  options.flags[4] = 1;
  auto bytes = read_immutable_data(repository, state_content_address(stored), options);
  if (!bytes) {
    return std::unexpected(error_with_context<StateError>(
        std::move(bytes.error()), node_list ? "Failed to deserialize node block list"
                                            : "Failed to deserialize file metadata block list"));
  }
  list.assign(bytes->data(), bytes->data() + bytes->size());
  auto c = state.contents.write();
  auto& slot = node_list ? c->node_block_list : c->file_metadata_block_list;
  // A list that was put in the cache during the read is kept and returned instead of the one just
  // read.
  if (slot.empty()) slot = list;
  return slot;
}

// An index past the end is skipped, not added. In a list of 96 bytes index 2 ends exactly at 96
// and fits, while index 3 would need 128.
void store_entry(std::vector<std::uint8_t>& list, std::uint32_t index, const es::Hash& hash) {
  if (std::uint64_t{index} * 32 + 32 <= list.size())
    std::memcpy(list.data() + 32 * std::size_t{index}, hash.bytes.data(), 32);
}

// Loads every node block and marks it modified, so that unchanged blocks are written again too.
// The tasks hold plain pointers to the state and repository, which is why all of them are joined
// before an error is returned. Here a task that could not run replaces an error returned earlier.
std::expected<void, StateError> rewrite_all_blocks(const RevisionState& state,
                                                   const Repository& repository) {
  log_record(base::kLogWarn, kStateTarget, "Updating all state block name hashes");
  rt::TaskSet<std::expected<bool, StateError>> tasks;
  const std::uint64_t count = state_node_block_count(state);
  const RevisionState* s = &state;
  const Repository* r = &repository;
  for (std::uint64_t i = 0; i < count; ++i) {
    tasks.spawn([s, r, i]() -> std::expected<bool, StateError> {
      auto block = ensure_state_block_loaded(*s, *r, i);
      if (!block) return std::unexpected(std::move(block.error()));
      mark_block_modified(*s, *block, static_cast<std::uint32_t>(i));
      return true;
    });
  }
  std::optional<StateError> kept;
  while (auto outcome = tasks.join_next()) {
    if (!*outcome) {
      kept = task_join_error(std::move(outcome->error()), "Task failure");
    } else if (!**outcome && !kept) {
      kept = std::move((*outcome)->error());
    }
  }
  if (kept) return std::unexpected(std::move(*kept));
  return {};
}

// Does the writing for write_revision_state and fills the two vectors with the index and edit
// count of each block stored. It does not clear the dirty marks itself; the caller does that once
// the whole write has succeeded.
std::expected<es::Hash, StateError> write_state(
    const RevisionState& state, const Repository& repository,
    std::vector<std::pair<std::uint32_t, std::uint64_t>>& written_nodes,
    std::vector<std::pair<std::uint32_t, std::uint64_t>>& written_metadata) {
  // This comes before the dirty lists are copied, so that the blocks it marks can be part of this
  // same write.
  if (state.contents.read()->rewrite_all_blocks) {
    if (auto ok = rewrite_all_blocks(state, repository); !ok)
      return std::unexpected(std::move(ok.error()));
  }
  std::vector<DirtyBlock<NodeBlock>> dirty_nodes;
  std::vector<DirtyBlock<FileMetadataBlock>> dirty_metadata;
  {
    // Works on copies, because holding the contents lock during the writes would block editors and
    // the steps below that take it themselves.
    auto c = state.contents.read();
    dirty_nodes = c->dirty_node_blocks;
    dirty_metadata = c->dirty_file_metadata_blocks;
  }
  auto tree_read = read_state_tree(state, repository);
  if (!tree_read) return std::unexpected(std::move(tree_read.error()));
  const StateTree tree = *tree_read;  // the block count the lists are made for
  const std::uint64_t block_flags = state_write_flags(repository, kStateBlockWriteFlags);

  if (!dirty_nodes.empty()) {
    log_record(base::kLogInfo, kStateTarget,
               fmt::format("Serializing {} dirty blocks", dirty_nodes.size()));
    rt::TaskSet<std::expected<WrittenBlock, StateError>> tasks;
    const Repository* r = &repository;
    for (const auto& d : dirty_nodes) {
      {
        // On the state's own tree, so that blocks added meanwhile keep their place in it.
        auto c = state.contents.write();
        // The contents lock is taken before the block lock, the same order as in the clean-up
        // after the write. Taking them the other way round elsewhere could deadlock.
        auto g = d.block->write();
        if (g->became_non_full) {
          // A block already at the head of the chain must not be linked again (the chain would
          // loop).
          if (c->tree.allocation_head() != d.index) {
            // Puts the block at the head of the chain of blocks with free room. If the head is 5
            // and this block is 8, block 8 then points to 5 and the head becomes 8. It has to
            // happen before the block's task starts, so that the stored bytes carry the link, and
            // before the tree is stored further down.
            g->image->header.next_free_block = c->tree.allocation_head();
            c->tree.set_allocation_head(d.index);
            c->tree.mark_changed();
          }
          g->became_non_full = false;
        }
      }
      // The task gets its own handle to the block, so it does not depend on the copied list.
      tasks.spawn(
          [block = d.block, r, index = d.index] { return write_node_block(block, *r, index); });
    }
    auto cached = cached_list(state, repository, tree_read->node_block_list(), true);
    if (!cached) return std::unexpected(std::move(cached.error()));
    auto list = base_list(*cached, tree.block_count(), "node block list");
    TaskErrors<WrittenBlock> errors;
    // Tasks finish in any order, so each result carries its block index. A failed list is reported
    // only after all results are in, and an error from a task comes before it.
    while (auto outcome = tasks.join_next()) {
      errors.take(std::move(*outcome), "Failed to serialize node block task",
                  [&](WrittenBlock&& w) {
                    if (list) store_entry(*list, w.index, w.hash);
                    written_nodes.emplace_back(w.index, w.edits);
                  });
    }
    if (auto e = errors.first()) return std::unexpected(std::move(*e));
    if (!list) return std::unexpected(std::move(list.error()));
    auto stored = write_immutable_content(repository, *list, block_flags);
    if (!stored) {
      return std::unexpected(error_with_context<StateError>(std::move(stored.error()),
                                                            "Failed to serialize node block list"));
    }
    // The new list and its hash in the tree change under one lock, so readers never see one
    // without the other.
    auto c = state.contents.write();
    c->tree.set_hash_at(StateTree::kNodeBlockListAt, stored->hash);
    c->tree.mark_changed();
    c->node_block_list = std::move(*list);
  }

  // Follows the same steps as for node blocks, without the free chain, and touches the file
  // metadata list only when such a block changed.
  if (!dirty_metadata.empty()) {
    rt::TaskSet<
        std::expected<std::pair<std::uint32_t, std::pair<es::Hash, std::uint64_t>>, StateError>>
        tasks;
    const Repository* r = &repository;
    for (const auto& d : dirty_metadata) {
      tasks.spawn([block = d.block, r, index = d.index]()
                      -> std::expected<std::pair<std::uint32_t, std::pair<es::Hash, std::uint64_t>>,
                                       StateError> {
        // The count is read before the block is written. If an edit raises it from 7 to 8 in
        // between, 7 is reported and the block stays dirty, which costs one more write. Read
        // afterwards, the count could cover an edit that was never stored.
        std::uint64_t edits = block->read()->edits;
        auto w = write_file_metadata_block(*block, index, *r);
        if (!w) return std::unexpected(std::move(w.error()));
        return std::pair{w->first, std::pair{w->second, edits}};
      });
    }
    auto cached = cached_list(state, repository, tree_read->file_metadata_list(), false);
    if (!cached) return std::unexpected(std::move(cached.error()));
    auto list = base_list(*cached, tree.block_count(), "file metadata block list");
    TaskErrors<std::pair<std::uint32_t, std::pair<es::Hash, std::uint64_t>>> errors;
    while (auto outcome = tasks.join_next()) {
      errors.take(std::move(*outcome), "Failed to serialize file metadata block task",
                  [&](auto&& w) {
                    if (list) store_entry(*list, w.first, w.second.first);
                    written_metadata.emplace_back(w.first, w.second.second);
                  });
    }
    if (auto e = errors.first()) return std::unexpected(std::move(*e));
    if (!list) return std::unexpected(std::move(list.error()));
    auto stored = write_immutable_content(repository, *list, block_flags);
    if (!stored) {
      return std::unexpected(error_with_context<StateError>(
          std::move(stored.error()), "Failed to serialize file metadata block list"));
    }
    auto c = state.contents.write();
    c->tree.set_hash_at(StateTree::kFileMetadataListAt, stored->hash);
    c->tree.mark_changed();
    c->file_metadata_block_list = std::move(*list);
  }

  // No value means there is no link list in the contents, and the stored hash is then left as it
  // is. That differs from a present but empty list, which resets the hash to the default.
  std::optional<std::vector<LinkRecord>> links = state.contents.read()->link_list;
  if (links) {
    // The records are viewed as raw bytes, so the memory layout of LinkRecord is the stored
    // format. The view points into the local copy, which has to outlive it.
    std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(links->data()),
                                      links->size() * kLinkRecordSize);
    const es::Hash hash = storage::content_hash(raw);
    // Hashing first avoids a store write when the list equals the one already named by the state
    // data.
    if (hash != state.data.read()->link_list()) {
      es::Hash stored_hash;
      if (links->empty()) {
        log_record(base::kLogInfo, kStateTarget, "Link list empty, write default hash");
      } else {
        auto stored = write_immutable_content(repository, raw, block_flags);
        if (!stored) {
          return std::unexpected(error_with_context<StateError>(std::move(stored.error()),
                                                                "Failed to serialize link list"));
        }
        stored_hash = stored->hash;
      }
      log_record(base::kLogInfo, kStateTarget,
                 "Serialized link list to " + es::hash_to_text(stored_hash));
      auto d = state.data.write();
      d->set_hash_at(StateData::kLinkListAt, stored_hash);
      d->set_flags(d->flags() | StateData::kModified);
    }
  }

  // The tree is read again because the copy taken earlier lacks the new list hashes and chain
  // head. It has to be stored after both lists and before the state data, which holds its hash.
  StateTree current_tree;
  {
    auto c = state.contents.read();
    if (c->tree_loaded) current_tree = c->tree;
  }
  if (current_tree.changed()) {
    auto stored = write_fixed_record(repository, current_tree.bytes, block_flags);
    if (!stored)
      return std::unexpected(
          error_with_context<StateError>(std::move(stored.error()), "Failed to serialize tree"));
    auto d = state.data.write();
    d->set_hash_at(StateData::kTreeAt, stored->hash);
    d->set_flags(d->flags() | StateData::kModified);
  }

  StateData record;
  {
    auto d = state.data.write();
    // Flags outside the stored set are dropped before the bytes are copied, so they cannot
    // influence the state's address. This also clears marks set by the steps above, which is why
    // the caller may have to mark the state again.
    d->set_flags(d->flags() & StateData::kStoredFlags);
    store_u32(&d->bytes[StateData::kMagicAt], StateData::kMagic);
    store_u32(&d->bytes[StateData::kVersionAt], StateData::kVersion);
    // The copy is taken under the lock, so one consistent version is stored without holding the
    // lock during the write.
    record = *d;
  }
  auto stored = write_immutable_content(repository, record.bytes,
                                        state_write_flags(repository, kStateDataWriteFlags));
  if (!stored)
    return std::unexpected(
        error_with_context<StateError>(std::move(stored.error()), "Failed to serialize state"));
  state.contents.write()->own_address = stored->hash;
  return stored->hash;
}

}  // namespace

// Returns the address of the stored state. A state that is not modified gives its present address
// without any write; otherwise the parts are written and then the dirty marks are settled against
// the edit counts.
std::expected<es::Hash, StateError> write_revision_state(const RevisionState& state,
                                                         const Repository& repository) {
  if (!state_is_modified(state)) return state_address(state);
  std::vector<std::pair<std::uint32_t, std::uint64_t>> written_nodes, written_metadata;
  auto hash = write_state(state, repository, written_nodes, written_metadata);
  if (!hash) {
    // A retry must not return the old address and drop the edits.
    state_mark_modified(state);
    return hash;
  }
  // A block is clean again only when nothing changed it after its bytes were stored.
  std::vector<DirtyBlock<NodeBlock>> nodes;
  std::vector<DirtyBlock<FileMetadataBlock>> metadata;
  {
    // The dirty lists are read afresh, as blocks may have been added to them during the write.
    auto c = state.contents.read();
    nodes = c->dirty_node_blocks;
    metadata = c->dirty_file_metadata_blocks;
  }
  // Gives no value for a block this write did not store; such a block keeps its dirty mark.
  auto edits_of = [](const auto& written, std::uint32_t index) -> std::optional<std::uint64_t> {
    for (const auto& [i, e] : written)
      if (i == index) return e;
    return std::nullopt;
  };
  for (const auto& d : nodes) {
    auto e = edits_of(written_nodes, d.index);
    if (!e) continue;
    auto g = d.block->write();
    // A block stored at count 4 that now stands at 6 was edited afterwards and stays modified.
    if (g->edits == *e) g->modified = false;
  }
  for (const auto& d : metadata) {
    auto e = edits_of(written_metadata, d.index);
    if (!e) continue;
    auto g = d.block->write();
    if (g->edits == *e) g->dirty = false;
  }
  bool still_dirty = false;
  {
    auto c = state.contents.write();
    // Each mark is read again under the contents lock, so a block edited since the loop above
    // remains listed.
    std::erase_if(c->dirty_node_blocks, [](const auto& d) { return !d.block->read()->modified; });
    std::erase_if(c->dirty_file_metadata_blocks,
                  [](const auto& d) { return !d.block->read()->dirty; });
    still_dirty = !c->dirty_node_blocks.empty() || !c->dirty_file_metadata_blocks.empty();
  }
  // Blocks changed while the write ran were already listed, so their writers did not mark the
  // state; the next write must not skip them.
  if (still_dirty) state_mark_modified(state);
  return hash;
}

}  // namespace vorn::revision
