/*
 * Loads a state's node blocks on demand and reads node records and names out of them. A request
 * first looks for a live block in the state's contents; failing that, read_node_block takes a
 * permit, looks again, finds the block's hash, reads or converts the stored image and publishes
 * the handle. The state's block table holds weak references, so the recent list, the dirty list
 * and callers' handles keep blocks alive. Names are loaded separately, when first needed.
 * NodeListCopies uses these loads to copy a child list's records and names one block at a time.
 */
#include "vorn-revision/node/node_access.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <numeric>

#include "facilities/runtime/spawn.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/error_source.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/state_tree.hpp"

namespace vorn::revision {

namespace es = error_set;
namespace rt = facilities::runtime;

namespace {

constexpr std::string_view kNodeTarget = "vorn_revision::node";

StateError invalid_block_index(std::uint64_t index) {
  return StateError::from_string("Invalid block index: " + std::to_string(index));
}

// The node block list covering `index` (loaded under its permit, padded with zero hashes to
// the block count). nullopt: the state has no stored list, so every block is new.
std::expected<std::optional<es::Hash>, StateError> node_block_hash(const RevisionState& state,
                                                                   const Repository& repository,
                                                                   const StateTree& tree,
                                                                   std::uint64_t index) {
  auto entry = [&](const std::vector<std::uint8_t>& list) -> std::optional<es::Hash> {
    // Hashes are 32 bytes each, so index 3 occupies bytes 96 to 127 and needs a list of at least
    // 128 bytes.
    if (list.size() / 32 < index + 1) return std::nullopt;
    es::Hash h;
    std::memcpy(h.bytes.data(), list.data() + 32 * index, 32);
    return h;
  };
  if (auto h = entry(state.contents.read()->node_block_list)) return std::optional<es::Hash>(*h);
  // The permit keeps several threads from loading the list at the same time.
  auto permit = state.node_block_list_load.acquire();
  if (!permit)
    return std::unexpected(StateError::from_message("Failed to deserialize node block list"));
  // Looks again, because another thread may have stored the list while this one waited for the
  // permit.
  if (auto h = entry(state.contents.read()->node_block_list)) return std::optional<es::Hash>(*h);
  const es::Hash list_hash = tree.node_block_list();
  // No stored list is not an error: the empty optional makes read_node_block create an empty
  // block.
  if (storage::is_zero_hash(list_hash)) return std::optional<es::Hash>();
  auto bytes = read_immutable_data(repository, state_content_address(list_hash),
                                   state_block_read_options(repository));
  if (!bytes) {
    return std::unexpected(error_with_context<StateError>(std::move(bytes.error()),
                                                          "Failed to deserialize node block list"));
  }
  std::vector<std::uint8_t> list(bytes->data(), bytes->data() + bytes->size());
  // Pads a short list with zero hashes, which read_node_block takes to mean new blocks. With 5
  // blocks and 3 stored hashes, 96 bytes grow to 160. A longer list is not cut.
  if (list.size() < std::uint64_t{tree.block_count()} * 32)
    list.resize(std::uint64_t{tree.block_count()} * 32);
  // The hash has to be taken out before the list is moved into the state.
  auto h = entry(list);
  state.contents.write()->node_block_list = std::move(list);
  if (!h) return std::unexpected(invalid_block_index(index));
  return std::optional<es::Hash>(*h);
}

// Reads the file-metadata block of the same index in the background while the node block
// loads, when it would have to come from the remote.
std::optional<rt::JoinHandle<void>> prefetch_file_metadata(const RevisionState& state,
                                                           const Repository& repository,
                                                           const StateTree& tree,
                                                           std::uint64_t index) {
  if (!repository.remote_storage) return std::nullopt;
  {
    // The inner scope releases the read guard before the slower steps that follow, one of which
    // takes the write guard.
    auto c = state.contents.read();
    // A file-metadata block that is still alive needs no fetch.
    if (index < c->file_metadata_blocks.size() && !c->file_metadata_blocks[index].expired())
      return std::nullopt;
  }
  auto entry = [&]() -> std::optional<es::Hash> {
    auto c = state.contents.read();
    if (c->file_metadata_block_list.size() / 32 < index + 1) return std::nullopt;
    es::Hash h;
    std::memcpy(h.bytes.data(), c->file_metadata_block_list.data() + 32 * index, 32);
    return h;
  };
  auto hash = entry();
  if (!hash) {
    if (storage::is_zero_hash(tree.file_metadata_list())) return std::nullopt;
    auto permit = state.file_metadata_list_load.acquire();
    // Failures here and below just give up the prefetch, as the node block can be loaded without
    // it.
    if (!permit) return std::nullopt;
    hash = entry();
    if (!hash) {
      auto options = state_block_read_options(repository);
      options.flags[4] = 1;
      auto bytes = read_immutable_data(repository, state_content_address(tree.file_metadata_list()),
                                       options);
      if (!bytes) return std::nullopt;
      std::vector<std::uint8_t> list(bytes->data(), bytes->data() + bytes->size());
      if (list.size() < std::uint64_t{tree.block_count()} * 32)
        list.resize(std::uint64_t{tree.block_count()} * 32);
      {
        auto c = state.contents.write();
        // Stored only when longer than what is there, so a fuller list put in meanwhile is not
        // shortened.
        if (c->file_metadata_block_list.size() < list.size()) c->file_metadata_block_list = list;
      }
      hash = entry();
      if (!hash) return std::nullopt;
    }
  }
  // A zero hash names no stored block, so there is nothing to fetch.
  if (storage::is_zero_hash(*hash)) return std::nullopt;
  // The repository outlives the load that waits for this task.
  const Repository* repo = &repository;
  es::Hash h = *hash;
  return rt::spawn([repo, h] {
    (void)read_immutable_data(*repo, state_content_address(h), state_block_read_options(*repo));
  });
}

std::string_view bytes_text(const io::IoBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

void log_record(std::uint32_t level, std::string_view target, std::string_view message) {
  // Tests the level first, so a disabled message never reaches the logger.
  if (base::log_level_enabled(level)) base::vorn_log(level, target, message);
}

// Returns the state's one external name table, loading it on first use. It checks, takes a permit
// and checks again, as node_block_hash does, so waiting threads find the finished table.
std::expected<std::shared_ptr<ExternalNameTable>, StateError> load_external_name_table(
    const RevisionState& state, const Repository& repository) {
  if (auto t = state.contents.read()->external_names) return t;
  auto permit = state.external_names_load.acquire();
  if (!permit) return std::unexpected(StateError::from_message("Failed to deserialize name table"));
  if (auto t = state.contents.read()->external_names) return t;
  auto tree = read_state_tree(state, repository);
  if (!tree) return std::unexpected(std::move(tree.error()));
  std::shared_ptr<ExternalNameTable> table;
  const es::Hash header_hash = tree->external_names();
  // With no stored table an empty one is used, whose lookups give empty strings.
  if (storage::is_zero_hash(header_hash)) {
    table = std::make_shared<ExternalNameTable>();
  } else {
    // Wraps an error twice: first with the step that failed, then with the operation as a whole.
    auto fail = [](auto&& error, std::string_view inner) {
      auto e = error_with_context<StateError>(std::move(error), inner);
      return std::unexpected(
          error_with_context<StateError>(std::move(e), "Failed to deserialize name table"));
    };
    // The header carries two content hashes that are used here: the entry buffer's at byte 16 and
    // the data buffer's at byte 64.
    auto header = read_fixed_record<kExternalNameHeaderSize>(
        repository, state_content_address(header_hash), state_block_read_options(repository));
    if (!header) return fail(std::move(header.error().error), "deserializing name table");
    auto options = state_block_read_options(repository);
    options.flags[4] = 1;
    options.flags[7] = 1;
    options.max_size = kExternalNameEntriesLimit;
    auto entries = read_immutable_data(
        repository, state_content_address(load_hash(header->data() + 16)), options);
    if (!entries) return fail(std::move(entries.error()), "reading name table entry buffer");
    options.max_size = kExternalNameDataLimit;
    auto data = read_immutable_data(repository,
                                    state_content_address(load_hash(header->data() + 64)), options);
    if (!data) return fail(std::move(data.error()), "reading name table data buffer");
    table = std::make_shared<ExternalNameTable>(
        std::vector<std::uint8_t>(entries->data(), entries->data() + entries->size()),
        std::vector<std::uint8_t>(data->data(), data->data() + data->size()));
  }
  auto c = state.contents.write();
  // Keeps a table that is already present and returns the stored one, so callers share a single
  // object.
  if (!c->external_names) c->external_names = table;
  return c->external_names;
}

// Loads a block's names if they are not there yet. No permit is taken, so two threads may read the
// same names; the check under the write guard keeps the first result.
std::expected<void, StateError> load_block_names(const Repository& repository,
                                                 const NodeBlock& block) {
  if (block.names_loaded()) return {};
  es::Hash hash;
  {
    // The hash is copied out under a short read guard, so the block is not locked during the read.
    auto g = block.read();
    std::memcpy(hash.bytes.data(), g->image->header.name_table_hash.data(), 32);
  }
  auto options = state_block_read_options(repository);
  options.max_size = kNodeNameMaxSize;
  options.flags[4] = 1;
  options.flags[7] = 1;
  auto bytes = read_immutable_data(repository, state_content_address(hash), options);
  if (!bytes) {
    return std::unexpected(error_with_context<StateError>(
        std::move(bytes.error()), "Deserialize deprecated name table failed"));
  }
  auto names = base::node_name_buffer_with_capacity(bytes->size());
  base::node_name_buffer_append(names, bytes_text(*bytes));
  auto g = block.write();
  if (!block.names_loaded()) {
    // The local buffer receives the block's former one. If another thread was first, it still
    // holds the names read here. Either way it is the buffer to release.
    std::swap(g->names, names);
    // Marked only after the names are in place, because the test at the top of this function takes
    // no guard.
    block.set_names_loaded();
  }
  // Unlocks first, so that releasing the spare buffer does not hold up users of the block.
  g.unlock();
  base::node_name_buffer_release(std::move(names));
  return {};
}

// Loads one block and publishes it in the state. Stored blocks may have the current size or one of
// two older ones, which are converted in memory. If another live block turns up for the index
// before publishing, that one is returned and the block built here is dropped. Names may still be
// unloaded in the result; get_node_block adds them.
std::expected<NodeBlockHandle, StateError> read_node_block(const RevisionState& state,
                                                           const Repository& repository,
                                                           std::uint64_t index) {
  auto tree = read_state_tree(state, repository);
  if (!tree) return std::unexpected(std::move(tree.error()));
  if (index >= tree->block_count()) return std::unexpected(invalid_block_index(index));
  auto load_permit = state.block_load_lock(static_cast<std::uint32_t>(index)).acquire();
  if (!load_permit)
    return std::unexpected(StateError::from_message("Failed to deserialize node block"));
  {
    // Looks again after the wait for the permit, since its previous holder may have loaded this
    // very block.
    auto c = state.contents.read();
    if (index < c->node_blocks.size()) {
      if (auto live = c->node_blocks[index].lock()) return live;
    }
  }
  auto hash = node_block_hash(state, repository, *tree, index);
  if (!hash) return std::unexpected(std::move(hash.error()));

  NodeBlockHandle block;
  bool from_store = false;
  std::optional<rt::JoinHandle<void>> prefetch;
  // Neither a missing list nor a zero hash has stored bytes behind it, so the block starts empty.
  if (!*hash || storage::is_zero_hash(**hash)) {
    block = make_empty_node_block(index == 0);
  } else {
    from_store = true;
    // Started before the node block is read, so the two reads can overlap.
    prefetch = prefetch_file_metadata(state, repository, *tree, index);
    const Address address = state_content_address(**hash);
    auto options = state_block_read_options(repository);
    // Tries the current size first. A size mismatch is not yet a failure: it reports the real
    // size, which then selects an older format.
    auto read = read_fixed_record_boxed(repository, address, options, kNodeBlockSize, true);
    std::optional<std::uint64_t> size;
    if (read) {
      auto image = allocate_zeroed_node_block_image();
      std::memcpy(image->mutable_bytes().data(), read->data(), kNodeBlockSize);
      // A later layout cannot be interpreted by this code, so it is refused before the image is
      // used.
      if (image->header.version > 1) {
        return std::unexpected(
            StateError::from_string("New revision state node block format encountered, please "
                                    "update your hvc client: version " +
                                    std::to_string(image->header.version)));
      }
      // Of the stored flags only the garbage bit is kept, so a loaded block starts with the others
      // clear whatever was written.
      image->header.flags &= kBlockNamesHaveGarbage;
      if (auto ok = check_node_block_header(image->header); !ok)
        return std::unexpected(std::move(ok.error()));
      // The image holds no names, so the block is marked as not having them and load_block_names
      // reads them on demand.
      block = std::make_shared<NodeBlock>(std::move(image), base::NodeNameBuffer{}, false);
    } else if (read.error().size_mismatch()) {
      size = read.error().other_size;
    } else {
      return std::unexpected(error_with_context<StateError>(std::move(read.error().error),
                                                            "Deserialize node block failed"));
    }
    // An empty size equals neither constant, so a read that succeeded skips the conversion.
    if (size == kNodeBlockInlineSize || size == kNodeBlockV2Size) {
      // Reads the same address again, now with the size it really has.
      auto old = read_fixed_record_boxed(repository, address, options, *size, true);
      if (!old) {
        return std::unexpected(error_with_context<StateError>(std::move(old.error().error),
                                                              "Deserialize node block failed"));
      }
      if (*size == kNodeBlockInlineSize) {
        std::shared_ptr<ExternalNameTable> external;
        auto converted = convert_inline_node_block(
            old->bytes(), [&](std::uint64_t key) -> std::expected<std::string, StateError> {
              // The external table is fetched at the first key the conversion asks about and kept
              // for the rest, so a block that needs no lookup does not load it.
              if (!external) {
                auto t = load_external_name_table(state, repository);
                if (!t) return std::unexpected(std::move(t.error()));
                external = *t;
              }
              return external->lookup(key);
            });
        if (!converted) return std::unexpected(std::move(converted.error()));
        converted->image->header.flags &= kBlockNamesHaveGarbage;
        if (auto ok = check_node_block_header(converted->image->header); !ok)
          return std::unexpected(std::move(ok.error()));
        // This conversion delivers the names together with the image, so the block counts as
        // having them loaded.
        block = std::make_shared<NodeBlock>(std::move(converted->image),
                                            std::move(converted->names), true);
      } else {
        log_record(base::kLogInfo, kNodeTarget,
                   "Converting v2 block data format when deserializing block");
        auto converted = convert_v2_node_block(old->bytes());
        if (!converted) return std::unexpected(std::move(converted.error()));
        (*converted)->header.flags &= kBlockNamesHaveGarbage;
        if (auto ok = check_node_block_header((*converted)->header); !ok)
          return std::unexpected(std::move(ok.error()));
        // Here only the image is converted; the names are still read later through the hash in its
        // header.
        block = std::make_shared<NodeBlock>(std::move(*converted), base::NodeNameBuffer{}, false);
      }
    } else if (size) {
      auto e = StateError::from_string(
          fmt::format("unexpected size: slice {} vs decompressed {}", kNodeBlockV2Size, *size));
      return std::unexpected(
          error_with_context<StateError>(std::move(e), "Deserialize node block failed"));
    }
  }

  NodeBlockHandle result;
  {
    auto c = state.contents.write();
    if (c->node_blocks.size() < tree->block_count()) c->node_blocks.resize(tree->block_count());
    // A live block already in the table wins over the one just built, so that users of an index
    // share one object and see each other's changes.
    if (index < c->node_blocks.size()) {
      if (auto live = c->node_blocks[index].lock()) result = live;
    }
    if (!result) {
      // When all blocks are to be rewritten, one read from the store goes on the dirty list
      // although nothing in it has changed. A newly made empty block is not added here.
      if (from_store && c->rewrite_all_blocks) {
        bool listed = false;
        // Keeps the dirty list to one entry per index.
        for (const auto& d : c->dirty_node_blocks) listed |= d.index == index;
        if (!listed) c->dirty_node_blocks.push_back({block, static_cast<std::uint32_t>(index)});
      }
      if (index >= c->node_blocks.size()) c->node_blocks.resize(index + 1);
      c->node_blocks[index] = block;
      // The table's reference is weak, so this strong one keeps a recently loaded block alive once
      // its callers let go.
      if (c->recent_node_blocks.size() < RevisionState::kRecentNodeBlocks) {
        c->recent_node_blocks.push_back(block);
      } else {
        // When the list is full, slots are replaced in rotation: counter value n overwrites slot n
        // modulo the list size. Relaxed order is enough, as the list itself is changed under the
        // write guard.
        std::uint64_t n = state.load_counter.fetch_add(1, std::memory_order_relaxed);
        c->recent_node_blocks[n % RevisionState::kRecentNodeBlocks] = block;
      }
      result = block;
    }
  }
  *load_permit = rt::SemaphorePermit{};
  // Waits only after the permit has been given back, so others who want this block are not held up
  // by the file-metadata read.
  if (prefetch) (void)prefetch->join();
  return result;
}

// The common path: a live block costs one read guard and no permit. The names of the returned
// block may not be loaded.
std::expected<NodeBlockHandle, StateError> ensure_state_block_loaded(const RevisionState& state,
                                                                     const Repository& repository,
                                                                     std::uint64_t index) {
  {
    auto c = state.contents.read();
    if (index < c->node_blocks.size()) {
      if (auto live = c->node_blocks[index].lock()) return live;
    }
  }
  return read_node_block(state, repository, index);
}

std::expected<StateNode, StateError> load_state_node(const RevisionState& state,
                                                     const Repository& repository,
                                                     std::uint32_t id) {
  // kNoNode is an error here, whereas load_walk_node returns a bare node for it.
  if (id == kNoNode) return std::unexpected(StateError::from_message("Invalid node"));
  auto block = ensure_state_block_loaded(state, repository, node_block_index(id));
  if (!block) return std::unexpected(std::move(block.error()));
  return read_node_record(**block, node_slot(id));
}

// Returns a copy, so the guard is gone when the caller uses the record and later changes to the
// block do not show in it. The mask keeps the slot within 0 to 511.
StateNode read_node_record(const NodeBlock& block, std::uint32_t slot) {
  return block.read()->image->nodes[slot & 511];
}

// Like ensure_state_block_loaded, but the names are loaded as well when it succeeds.
std::expected<NodeBlockHandle, StateError> get_node_block(const RevisionState& state,
                                                          const Repository& repository,
                                                          std::uint64_t index) {
  auto block = ensure_state_block_loaded(state, repository, index);
  if (!block) return block;
  if (auto names = load_block_names(repository, **block); !names)
    return std::unexpected(std::move(names.error()));
  return block;
}

// Remembers the last block, so successive ids in the same block skip the state's guard. The
// pointer is borrowed from the cache, and a later call for another block may drop that reference.
// If the load fails, the cache keeps its former block.
std::expected<const NodeBlock*, StateError> cached_node_block(const RevisionState& state,
                                                              const Repository& repository,
                                                              NodeBlockCache& cache,
                                                              std::uint32_t id, bool names) {
  const std::uint32_t index = node_block_index(id);
  if (cache.index != index || !cache.block) {
    auto block = ensure_state_block_loaded(state, repository, index);
    if (!block) return std::unexpected(std::move(block.error()));
    cache = {index, std::move(*block)};
  }
  // Needed on a cache hit too, because the block may have been cached by a call that did not ask
  // for names.
  if (names) {
    if (auto loaded = load_block_names(repository, *cache.block); !loaded)
      return std::unexpected(std::move(loaded.error()));
  }
  return cache.block.get();
}

std::expected<StateNode, StateError> load_node_cached(const RevisionState& state,
                                                      const Repository& repository,
                                                      NodeBlockCache& cache, std::uint32_t id) {
  if (id == kNoNode) return std::unexpected(StateError::from_message("Invalid node"));
  auto block = cached_node_block(state, repository, cache, id, false);
  if (!block) return std::unexpected(std::move(block.error()));
  return read_node_record(**block, node_slot(id));
}

// Takes down the ids and settles the order in which blocks will be visited; no block is loaded
// yet. Entries of one block have to be adjacent, so that a block is visited once for the whole
// list.
NodeListCopies::NodeListCopies(const RevisionState* state, const Repository* repository,
                               const std::vector<ChildEntry>& entries)
    : state_(state), repository_(repository), slots_(entries.size()) {
  const std::size_t n = entries.size();
  // Block indices 2, 5, 5, 9 keep each block together, as does the reverse order. 5, 2, 5 does
  // neither and needs sorting.
  bool rising = true, falling = true;
  for (std::size_t i = 0; i < n; ++i) {
    slots_[i].id = entries[i].node;
    if (i == 0) continue;
    const std::uint32_t before = node_block_index(entries[i - 1].node);
    const std::uint32_t here = node_block_index(entries[i].node);
    rising = rising && before <= here;
    falling = falling && before >= here;
  }
  // An initial guess of 24 bytes per name; longer names just make the string grow.
  names_.reserve(n * 24);
  // In block order already, the list's own order keeps each block's entries together.
  if (rising || falling) return;
  order_.resize(n);
  std::iota(order_.begin(), order_.end(), 0u);
  std::sort(order_.begin(), order_.end(),
            [&](std::uint32_t a, std::uint32_t b) { return slots_[a].id < slots_[b].id; });
  // The inverse of order_. Sorting ids 1500, 10, 1400 gives order_ 1, 2, 0 and rank_ 2, 0, 1. Both
  // stay empty when no sorting was needed.
  rank_.resize(n);
  for (std::size_t r = 0; r < n; ++r) rank_[order_[r]] = static_cast<std::uint32_t>(r);
}

// Takes a list position but returns a half-open range of ranks, found by widening around the entry
// while its neighbours lie in the same block. Callers turn each rank back into a slot with
// position.
std::pair<std::size_t, std::size_t> NodeListCopies::run_of(std::size_t at) const {
  const std::size_t r = rank_.empty() ? at : rank_[at];
  const std::uint32_t index = node_block_index(slots_[at].id);
  auto in_block = [&](std::size_t k) { return node_block_index(slots_[position(k)].id) == index; };
  std::size_t first = r, last = r + 1;
  while (first > 0 && in_block(first - 1)) --first;
  while (last < slots_.size() && in_block(last)) ++last;
  return {first, last};
}

void NodeListCopies::copy_run(const NodeBlock& block, std::size_t first, std::size_t last) {
  // One guard spans the run, so records and names come from the same state of the block.
  auto g = block.read();
  for (std::size_t k = first; k < last; ++k) {
    Slot& s = slots_[position(k)];
    // A slot that is already filled keeps its copy, and its name is not appended a second time.
    if (s.state == kCopied) continue;
    s.record = g->image->nodes[node_slot(s.id)];
    auto name = block_node_name(*g, node_slot(s.id));
    if (name) {
      // The name is kept as an offset, because names_ may reallocate as it grows and pointers into
      // it would dangle.
      s.name_at = static_cast<std::uint32_t>(names_.size());
      s.name_size = static_cast<std::uint32_t>(name->size());
      s.error = -1;
      names_ += *name;
    } else {
      // A bad name does not fail the run: the record stays usable and the slot refers to its error
      // by index.
      s.error = static_cast<std::int32_t>(errors_.size());
      errors_.push_back(error_with_context<StateError>(std::move(name.error()), "Node name"));
    }
    s.state = kCopied;
  }
}

// Makes sure one entry is copied and takes the rest of its block's run along, so neighbours need
// no further visit. If the block cannot be loaded the slots are left as they are, and a later call
// tries again.
std::expected<void, StateError> NodeListCopies::copy(std::size_t at, NodeBlockCache& cache) {
  if (slots_[at].state == kCopied) return {};
  auto block = cached_node_block(*state_, *repository_, cache, slots_[at].id, true);
  if (!block) return std::unexpected(std::move(block.error()));
  const auto [first, last] = run_of(at);
  copy_run(**block, first, last);
  return {};
}

// Visits each run once. Unlike copy it returns no error: a block that cannot be loaded is noted in
// its slots, and the other blocks are still copied.
void NodeListCopies::copy_all(NodeBlockCache& cache) {
  for (std::size_t r = 0; r < slots_.size();) {
    const std::size_t at = position(r);
    const auto [first, last] = run_of(at);
    // Testing one slot is enough, since runs are copied whole.
    if (slots_[at].state != kCopied) {
      auto block = cached_node_block(*state_, *repository_, cache, slots_[at].id, true);
      if (block) {
        copy_run(**block, first, last);
      } else {
        // The run's slots share one stored error, because they failed for the same reason.
        const auto error = static_cast<std::int32_t>(errors_.size());
        errors_.push_back(std::move(block.error()));
        for (std::size_t k = first; k < last; ++k) {
          Slot& s = slots_[position(k)];
          s.record = StateNode{};
          s.state = kBlockFailed;
          s.error = error;
        }
      }
    }
    // Continues at the next block's run, whether this one was copied, skipped or failed.
    r = last;
  }
}

std::expected<std::string, StateError> resolve_node_name(const RevisionState& state,
                                                         const Repository& repository,
                                                         std::uint32_t id) {
  // The cache lives for this call only; callers resolving many names should pass their own to the
  // other overload.
  NodeBlockCache cache;
  return resolve_node_name(state, repository, cache, id);
}

std::expected<std::string, StateError> resolve_node_name(const RevisionState& state,
                                                         const Repository& repository,
                                                         NodeBlockCache& cache, std::uint32_t id) {
  if (id == kNoNode) {
    return std::unexpected(
        error_with_context<StateError>(StateError::from_message("Invalid node"), "Node name"));
  }
  auto block = cached_node_block(state, repository, cache, id, true);
  if (!block)
    return std::unexpected(error_with_context<StateError>(std::move(block.error()), "Node name"));
  // The guard must last until the name has been copied into the string, because the name views the
  // block's bytes.
  auto g = (*block)->read();
  auto name = block_node_name(*g, node_slot(id));
  if (!name)
    return std::unexpected(error_with_context<StateError>(std::move(name.error()), "Node name"));
  return std::string(*name);
}

// Puts a block on the dirty list unless its index is already there. The stored handle also keeps
// the changed block alive, which the table's weak reference would not do.
void state_track_handle(const RevisionState& state, const NodeBlockHandle& block,
                        std::uint32_t index) {
  auto c = state.contents.write();
  for (const auto& d : c->dirty_node_blocks)
    if (d.index == index) return;
  c->dirty_node_blocks.push_back({block, index});
}

void mark_block_modified(const RevisionState& state, const NodeBlockHandle& block,
                         std::uint32_t index) {
  // The block's guard ends with this statement, before the state's contents are locked, so the two
  // are not held together. Only the call that finds the mark clear goes on to the dirty list.
  bool was_clear = block->write()->mark_modified();
  if (was_clear) state_track_handle(state, block, index);
}

// Builds a walk node with its flags and address filled in. For kNoNode, or an id beyond the known
// blocks, it still succeeds and returns the node without them.
std::expected<WalkNode, StateError> load_walk_node(
    const std::shared_ptr<const Repository>& repository, const SharedState& state,
    std::uint32_t id) {
  WalkNode out{repository, state, id};
  if (id == kNoNode) return out;
  auto tree = read_state_tree(*state, *repository);
  if (!tree) return std::unexpected(std::move(tree.error()));
  // Both counts must be exceeded, because the state's own count and the stored tree's may differ
  // and a block within either one may exist.
  if (node_block_index(id) >= state_node_block_count(*state) &&
      node_block_index(id) >= tree->block_count()) {
    return out;  // no such node
  }
  auto node = load_state_node(*state, *repository, id);
  if (!node) return std::unexpected(std::move(node.error()));
  out.flags = node->flags;
  out.address = node->address;
  return out;
}

}  // namespace vorn::revision
