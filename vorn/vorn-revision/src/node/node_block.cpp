/*
 * Manages the contents of a node block: creating it, handing out and freeing slots, checking its
 * header, converting two older stored layouts and compacting its names. Slots below used_slots
 * have been handed out at some time, and the freed ones among them form a list from free_head
 * through each node's sibling. Names are kept in a buffer beside the image, and nodes refer to
 * them by offset and length. The functions that take a NodeBlockData do no locking, so the caller
 * must hold the block's lock for writing.
 */
#include "vorn-revision/node/node_block.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <new>

#include "facilities/text/utf8_lossy.hpp"
#include "vorn-alloc/global_alloc.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-revision/nametable/name_table.hpp"

namespace vorn::revision {

namespace {

// Copies the bytes because the offset need not be aligned for T: the inline layout has a 64-bit
// key at offset 20. It checks no bounds, so the converters compare the total size first.
template <class T>
T load_le(std::span<const std::uint8_t> bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

bool valid_utf8(std::span<const std::uint8_t> s) {
  return facilities::text::is_valid_utf8(
      std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
}

// The header words that every stored layout shares; converted blocks get version 1.
void copy_header_words(std::span<const std::uint8_t> stored, NodeBlockHeader& h) {
  h.flags = load_le<std::uint32_t>(stored, 0);
  h.used_slots = load_le<std::uint32_t>(stored, 4);
  h.free_count = load_le<std::uint32_t>(stored, 8);
  h.free_head = load_le<std::uint32_t>(stored, 12);
  h.next_free_block = load_le<std::uint32_t>(stored, 16);
  h.version = 1;
}

}  // namespace

// The size and alignment must match those used in allocate_zeroed_node_block_image.
void NodeBlockImageDelete::operator()(NodeBlockImage* image) const noexcept {
  vorn::alloc::global_dealloc(image, alignof(NodeBlockImage), sizeof(NodeBlockImage));
}

NodeBlockImagePtr allocate_zeroed_node_block_image() {
  void* block = vorn::alloc::global_alloc_zeroed(alignof(NodeBlockImage), sizeof(NodeBlockImage));
  if (block == nullptr)
    vorn::alloc::allocation_failure(alignof(NodeBlockImage), sizeof(NodeBlockImage));
  // Zero bytes are a valid image of this trivially copyable record.
  return NodeBlockImagePtr(static_cast<NodeBlockImage*>(block));
}

NodeBlockImagePtr new_empty_node_block_image(bool block_zero) {
  auto image = allocate_zeroed_node_block_image();
  image->header.next_free_block = kNoNode;
  image->header.version = 1;
  // Block 0 starts with one slot in use, so the first slot it hands out is 1 and slot 0 stays with
  // the root.
  image->header.used_slots = block_zero ? 1 : 0;
  return image;
}

NodeBlock::NodeBlock(NodeBlockImagePtr image, base::NodeNameBuffer names, bool names_loaded)
    : lock_(NodeBlockData{std::move(image), std::move(names)}), names_loaded_(names_loaded) {}

NodeBlockHandle make_empty_node_block(bool block_zero) {
  // The names count as loaded, since a new block has none stored that could be read.
  return std::make_shared<NodeBlock>(new_empty_node_block_image(block_zero), base::NodeNameBuffer{},
                                     true);
}

bool block_is_full(const NodeBlockHeader& header) {
  // Both conditions are needed: a block with used_slots at the limit but free_count 3 can still
  // take three nodes.
  return header.free_count == 0 && header.used_slots >= kNodesPerBlock;
}

// Reuses the most recently freed slot first and raises used_slots only when none is free. With
// free_count 2, free_head 9 and a sibling of 4 in node 9, it returns 9 and leaves free_count 1 and
// free_head 4. It returns kNoNode when the block is full.
std::uint32_t block_take_slot(NodeBlockData& block, bool block_zero, bool* was_clear) {
  auto& h = block.image->header;
  for (;;) {
    std::uint32_t slot;
    if (h.free_count > 0) {
      slot = h.free_head & 511;
      // The link must be read before the slot is reset below. After the last free slot it may be
      // kNoNode, so free_count and not free_head tells whether the list has entries.
      h.free_head = block.image->nodes[slot].sibling;
      --h.free_count;
    } else if (h.used_slots < kNodesPerBlock) {
      slot = h.used_slots++;
    } else {
      return kNoNode;
    }
    block.image->nodes[slot] = StateNode{};
    bool clear = block.mark_modified();
    if (was_clear != nullptr) *was_clear = *was_clear || clear;
    // The root's slot is never handed out; it stays taken and the next slot is tried.
    if (block_zero && slot == 0) continue;
    return slot;
  }
}

// Puts the slot at the front of the free list. A slot must be freed only once per use: a second
// time it would become its own sibling and be counted twice.
void block_free_slot(NodeBlockData& block, std::uint32_t slot, bool block_zero) {
  auto& h = block.image->header;
  auto& node = block.image->nodes[slot & 511];
  // Must be tested before free_count goes up, as the block no longer counts as full after that.
  if (block_is_full(h)) block.became_non_full = true;
  node.child = 0;
  node.address = {};
  node.flags = node_flags::Discarded;
  node.sibling = h.free_count > 0 ? h.free_head : kNoNode;
  h.free_head = slot & 511;
  ++h.free_count;
  h.flags |= kBlockSlotFreed;
  std::uint32_t reserved = block_zero ? 1 : 0;
  // Once every slot handed out is free again, the list is dropped and the block starts over. In
  // block 0 with used_slots 3, freeing the second node makes free_count 2, and 3 == 2 + 1 resets
  // used_slots to 1.
  if (h.used_slots == h.free_count + reserved) {
    h.used_slots = reserved;
    h.free_count = 0;
    h.free_head = 0;
  }
}

std::expected<void, StateError> check_node_block_header(const NodeBlockHeader& header) {
  if (header.used_slots > kNodesPerBlock) {
    return std::unexpected(StateError::from_string(fmt::format(
        "Corrupt node block: used_slots {} exceeds {}", header.used_slots, kNodesPerBlock)));
  }
  if (header.free_count > header.used_slots) {
    return std::unexpected(StateError::from_string(
        fmt::format("Corrupt node block: free_count {} exceeds used_slots {}", header.free_count,
                    header.used_slots)));
  }
  // free_head is checked only when the list has entries, because an empty list may leave kNoNode
  // there.
  if (header.free_count > 0 && header.free_head >= kNodesPerBlock) {
    return std::unexpected(StateError::from_string(
        fmt::format("Corrupt node block: free_head {} is not a slot", header.free_head)));
  }
  return {};
}

// Names are not converted here; only the hash of their table is carried over. The exact size check
// keeps all the reads below in range.
std::expected<NodeBlockImagePtr, StateError> convert_v2_node_block(
    std::span<const std::uint8_t> stored) {
  if (stored.size() != kNodeBlockV2Size) {
    return std::unexpected(StateError::from_string(fmt::format(
        "unexpected size: slice {} vs decompressed {}", kNodeBlockV2Size, stored.size())));
  }
  auto image = allocate_zeroed_node_block_image();
  auto& h = image->header;
  copy_header_words(stored, h);
  std::memcpy(h.name_table_hash.data(), stored.data() + 32, 32);
  for (std::uint32_t i = 0; i < kNodesPerBlock; ++i) {
    // Slots of 88 bytes follow a 128-byte header, so slot 2 starts at byte 304.
    auto slot = stored.subspan(128 + 88 * std::size_t{i}, 88);
    std::uint32_t v2 = load_le<std::uint32_t>(slot, 0);
    StateNode& n = image->nodes[i];
    // Bits 16 to 26 move down to bits 4 to 14, and some lower bits are placed one by one. For
    // example, 0x10111 gives flags 0x8011, and its bit 0x10 sets mode to 1.
    std::uint32_t flags = (v2 & 0x1) | ((v2 & 0x2) ? 0x2 : 0) | ((v2 & 0x100) ? 0x8000 : 0) |
                          ((v2 & 0x8000) ? 0x8 : 0) | ((v2 >> 12) & 0x7FF0);
    n.flags = static_cast<std::uint16_t>(flags);
    n.mode = (v2 & 0x10) ? 1 : 0;
    n.child = (v2 & 0x1) ? 0 : load_le<std::uint32_t>(slot, 4);
    n.parent = load_le<std::uint32_t>(slot, 8);
    n.sibling = load_le<std::uint32_t>(slot, 12);
    n.name_offset = load_le<std::uint32_t>(slot, 16);
    n.name_length = load_le<std::uint32_t>(slot, 20);
    n.name_hash = load_le<std::uint64_t>(slot, 24);
    n.size = load_le<std::uint64_t>(slot, 32);
    std::memcpy(n.address.data(), slot.data() + 40, 48);
  }
  return image;
}

// Moves names that were held in the slots, or are found through external_name, into one buffer.
// Any bad name fails the whole conversion.
std::expected<ConvertedBlock, StateError> convert_inline_node_block(
    std::span<const std::uint8_t> stored,
    const std::function<std::expected<std::string, StateError>(std::uint64_t key)>& external_name) {
  if (stored.size() != kNodeBlockInlineSize) {
    return std::unexpected(StateError::from_string(fmt::format(
        "unexpected size: slice {} vs decompressed {}", kNodeBlockInlineSize, stored.size())));
  }
  ConvertedBlock out{allocate_zeroed_node_block_image(), base::NodeNameBuffer{}};
  copy_header_words(stored, out.image->header);
  // This layout has one slot fewer, so the last node of the image stays zero.
  for (std::uint32_t i = 0; i < kNodesPerBlock - 1; ++i) {
    auto slot = stored.subspan(32 + 128 * std::size_t{i}, 128);
    StateNode& n = out.image->nodes[i];
    n.flags = load_le<std::uint16_t>(slot, 0);
    n.mode = load_le<std::uint16_t>(slot, 2);
    n.child = load_le<std::uint32_t>(slot, 8);
    n.parent = load_le<std::uint32_t>(slot, 12);
    n.sibling = load_le<std::uint32_t>(slot, 16);
    n.size = load_le<std::uint64_t>(slot, 72);
    std::memcpy(n.address.data(), slot.data() + 80, 48);
    std::string name;
    if (n.flags & node_flags::ExternalNameDeprecated) {
      auto first = external_name(load_le<std::uint64_t>(slot, 20));
      if (!first) return std::unexpected(std::move(first.error()));
      name = std::move(*first);
      // An empty first result is not an error; the second key is tried instead.
      if (name.empty()) {
        auto second = external_name(load_le<std::uint64_t>(slot, 64));
        if (!second) return std::unexpected(std::move(second.error()));
        name = std::move(*second);
      }
    } else {
      std::uint8_t length = slot[63];
      // The length comes from the stored bytes, so it is checked before it is used to cut out the
      // name.
      if (length > kInlineNameCapacity) {
        return std::unexpected(StateError::from_string(
            fmt::format("Corrupt node block: inline name of slot {} is {} bytes, the slot holds {}",
                        i, length, kInlineNameCapacity)));
      }
      auto bytes = slot.subspan(20, length);
      if (!valid_utf8(bytes))
        return std::unexpected(StateError::from_message("Invalid UTF-8 string"));
      name.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    // The offset is taken before the append: "ab" followed by "cde" gives offsets 0 and 2.
    n.name_offset = static_cast<std::uint32_t>(out.names.length());
    n.name_length = static_cast<std::uint32_t>(name.size());
    n.name_hash = name_hash_lowercase(name);
    base::node_name_buffer_append(out.names, name);
  }
  return out;
}

// Copies the names still in use into a new buffer and adjusts their offsets. If the middle name of
// "aabbcc" belongs to a discarded node, the offset of "cc" goes from 4 to 2. It returns false when
// nothing was done.
bool compact_block_names(NodeBlockData& block) {
  auto& h = block.image->header;
  if ((h.flags & 0xC) != kBlockNamesHaveGarbage || block.names.length() == 0) return false;
  auto old = block.names.bytes();
  auto fresh = base::node_name_buffer_with_capacity(block.names.capacity());
  std::uint32_t used = std::min<std::uint32_t>(h.used_slots, kNodesPerBlock);
  for (std::uint32_t s = 0; s < used; ++s) {
    StateNode& n = block.image->nodes[s];
    if (n.flags & node_flags::Discarded) continue;
    // The sum is made in 64 bits so that it cannot wrap. A node whose range lies outside the
    // buffer keeps its old offset.
    if (std::uint64_t{n.name_offset} + n.name_length > old.size()) continue;
    auto name = old.subspan(n.name_offset, n.name_length);
    n.name_offset = static_cast<std::uint32_t>(fresh.length());
    base::node_name_buffer_append(fresh, name);
  }
  // The old buffer is released only now, because `old` points into it during the copying.
  base::NodeNameBuffer previous = std::move(block.names);
  block.names = std::move(fresh);
  base::node_name_buffer_release(std::move(previous));
  block.mark_modified();
  h.flags &= 0x1000B;
  return true;
}

// The name appears only as offset and length, because its text is in the block's buffer and not in
// the node.
std::string debug_node(const StateNode& n) {
  return fmt::format(
      "Node {{ flags: {}, mode: {}, _unused: {}, child: {}, parent: {}, sibling: {}, name_offset: "
      "{}, name_length: {}, reserved: {}, name_hash: {}, size: {}, address: {} }}",
      n.flags, n.mode, n.unused, n.child, n.parent, n.sibling, n.name_offset, n.name_length,
      n.reserved, n.name_hash, n.size, error_set::address_to_text(node_address(n)));
}

}  // namespace vorn::revision
