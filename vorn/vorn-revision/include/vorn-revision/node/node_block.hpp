#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "facilities/runtime/rw_lock.hpp"
#include "vorn-base/node_name_buffer.hpp"
#include "vorn-error-set/error_sets.hpp"

namespace vorn::revision {

using error_set::StateError;

// Node ids: block index = id / 512, slot = id % 512. Id 0 is the root (block 0, slot 0),
// never handed out. In the link fields child/parent/sibling 0 and kNoNode both end a chain.
inline constexpr std::uint32_t kNoNode = 0xFFFFFFFF;
inline constexpr std::uint32_t kNodesPerBlock = 512;
inline constexpr std::uint32_t kMaxNodeBlocks = 1'000'000;
inline constexpr std::size_t kNodeSize = 96;
inline constexpr std::size_t kNodeBlockHeaderSize = 128;
inline constexpr std::size_t kNodeBlockSize = kNodeBlockHeaderSize + kNodeSize * kNodesPerBlock;
// Older stored layouts that are converted when read and never written.
inline constexpr std::size_t kNodeBlockV2Size = 45'184;      // 128 + 512 x 88
inline constexpr std::size_t kNodeBlockInlineSize = 65'440;  // 32 + 511 x 128
inline constexpr std::size_t kInlineNameCapacity = 43;

constexpr std::uint32_t node_block_index(std::uint32_t id) { return id >> 9; }
constexpr std::uint32_t node_slot(std::uint32_t id) { return id & 511; }
constexpr std::uint32_t node_id(std::uint32_t block, std::uint32_t slot) {
  return block * kNodesPerBlock + slot;
}
// A child/parent/sibling field that ends a chain.
constexpr bool ends_chain(std::uint32_t link) { return link == 0 || link == kNoNode; }

namespace node_flags {
inline constexpr std::uint16_t File = 0x1;
inline constexpr std::uint16_t Link = 0x2;
inline constexpr std::uint16_t ExternalNameDeprecated = 0x4;
inline constexpr std::uint16_t Dirty = 0x8;
inline constexpr std::uint16_t Staged = 0x10;
inline constexpr std::uint16_t StagedModify = 0x30;
inline constexpr std::uint16_t StagedAdd = 0x50;
inline constexpr std::uint16_t StagedDelete = 0x90;
inline constexpr std::uint16_t StagedMove = 0x110;
inline constexpr std::uint16_t StagedCopy = 0x210;
inline constexpr std::uint16_t StagedMerge = 0x410;
inline constexpr std::uint16_t StagedMergeConflict = 0xC10;
inline constexpr std::uint16_t StagedMergeResolved = 0x1C10;
inline constexpr std::uint16_t StagedMergeMine = 0x2410;
inline constexpr std::uint16_t StagedMergeTheirs = 0x4410;
inline constexpr std::uint16_t StagedBits = 0x7FF0;
inline constexpr std::uint16_t StagedMergeBits = 0x7C10;
inline constexpr std::uint16_t ActionBits = 0x3E0;
inline constexpr std::uint16_t MergeBits = 0x7C00;
inline constexpr std::uint16_t DirtyModify = 0x28;
inline constexpr std::uint16_t DirtyAdd = 0x48;
inline constexpr std::uint16_t DirtyDelete = 0x88;
inline constexpr std::uint16_t DirtyMove = 0x108;
inline constexpr std::uint16_t DirtyCopy = 0x208;
inline constexpr std::uint16_t DirtyBits = 0x3E8;
inline constexpr std::uint16_t Discarded = 0x8000;
}  // namespace node_flags

// Block header flag bits.
inline constexpr std::uint32_t kBlockNamesHaveGarbage = 0x4;  // unreferenced name bytes
inline constexpr std::uint32_t kBlockSlotFreed = 0x8;         // a slot was freed since load

// Mode bits of a file node. Bit 0: executable. kModeSymlink (the usual S_IFLNK value): the
// node is a symbolic link whose content is the link's text, what it points at.
inline constexpr std::uint16_t kModeExecutable = 0x1;
inline constexpr std::uint16_t kModeSymlink = 0xA000;

// The 96-byte node record, in its stored little-endian image.
struct StateNode {
  std::uint16_t flags = 0;
  std::uint16_t mode = 0;
  std::uint32_t unused = 0;
  std::uint32_t child = 0;
  std::uint32_t parent = 0;
  std::uint32_t sibling = 0;
  std::uint32_t name_offset = 0;
  std::uint32_t name_length = 0;
  std::uint32_t reserved = 0;
  std::uint64_t name_hash = 0;
  std::uint64_t size = 0;
  std::array<std::uint8_t, 48> address{};

  bool is_file() const { return (flags & node_flags::File) && !(flags & node_flags::Link); }
  bool is_link() const { return (flags & node_flags::Link) != 0; }
  bool is_directory() const { return !(flags & (node_flags::File | node_flags::Link)); }
  // A file node that stands for a symbolic link (see kModeSymlink).
  bool is_symlink() const { return is_file() && (mode & kModeSymlink) == kModeSymlink; }
  friend bool operator==(const StateNode&, const StateNode&) = default;
};
static_assert(sizeof(StateNode) == kNodeSize);

// The content address in a node's 48 address bytes.
inline error_set::Address node_address(const StateNode& node) {
  error_set::Address address;
  std::memcpy(address.hash.bytes.data(), node.address.data(), 32);
  std::memcpy(address.context.bytes.data(), node.address.data() + 32, 16);
  return address;
}

struct NodeBlockHeader {
  std::uint32_t flags = 0;
  std::uint32_t used_slots = 0;
  std::uint32_t free_count = 0;
  std::uint32_t free_head = 0;
  std::uint32_t next_free_block = kNoNode;
  std::uint32_t version = 1;
  std::array<std::uint8_t, 8> reserved0{};
  std::array<std::uint8_t, 32> name_table_hash{};
  std::array<std::uint8_t, 64> reserved1{};
};
static_assert(sizeof(NodeBlockHeader) == kNodeBlockHeaderSize);

// The 49,280-byte block image: the stored form byte for byte.
struct NodeBlockImage {
  NodeBlockHeader header;
  std::array<StateNode, kNodesPerBlock> nodes;

  std::span<const std::uint8_t> bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(this), sizeof(*this)};
  }
  std::span<std::uint8_t> mutable_bytes() {
    return {reinterpret_cast<std::uint8_t*>(this), sizeof(*this)};
  }
};
static_assert(sizeof(NodeBlockImage) == kNodeBlockSize);

// A block image on the heap, from the Vorn allocator (zero-filled).
struct NodeBlockImageDelete {
  void operator()(NodeBlockImage* image) const noexcept;
};
using NodeBlockImagePtr = std::unique_ptr<NodeBlockImage, NodeBlockImageDelete>;
// A zero-filled image (not even the defaults of the header: a raw read target).
NodeBlockImagePtr allocate_zeroed_node_block_image();
// An empty block: zeroed with next_free_block kNoNode and version 1; block 0 reserves the
// root's slot (used_slots 1).
NodeBlockImagePtr new_empty_node_block_image(bool block_zero);

// What a block's lock guards.
struct NodeBlockData {
  NodeBlockImagePtr image;
  base::NodeNameBuffer names;
  bool modified = false;
  bool became_non_full = false;
  // Grows with every change, so that a writer clears `modified` only when nothing changed
  // while the block was being stored.
  std::uint64_t edits = 0;

  // Sets `modified` (and counts the edit); returns whether it was clear before, in which case
  // the caller registers the block with its state.
  bool mark_modified() {
    ++edits;
    bool was_clear = !modified;
    modified = true;
    return was_clear;
  }
  std::span<const std::uint8_t> name_bytes() const { return names.bytes(); }
};

// One loaded node block of a state: its guarded data and whether its names are in memory.
class NodeBlock {
 public:
  NodeBlock(NodeBlockImagePtr image, base::NodeNameBuffer names, bool names_loaded);

  facilities::runtime::ReadGuard<NodeBlockData> read() const { return lock_.read(); }
  facilities::runtime::WriteGuard<NodeBlockData> write() const { return lock_.write(); }
  bool names_loaded() const { return names_loaded_.load(std::memory_order_acquire); }
  void set_names_loaded() const { names_loaded_.store(true, std::memory_order_release); }

 private:
  facilities::runtime::RwLock<NodeBlockData> lock_;
  mutable std::atomic<bool> names_loaded_;
};
using NodeBlockHandle = std::shared_ptr<NodeBlock>;

// A handle on a new empty block (names loaded, nothing modified).
NodeBlockHandle make_empty_node_block(bool block_zero);

// Slot bookkeeping on one locked block.
// Hands out a slot: the free list first, else used_slots; kNoNode when the block is full
// (and for slot 0 of block 0). The taken slot is zeroed and the block marked modified
// (`*was_clear` tells whether `modified` was clear before).
std::uint32_t block_take_slot(NodeBlockData& block, bool block_zero, bool* was_clear);
// Frees slot `slot` (Discarded, pushed on the free list); a block that had no free slot gets
// became_non_full; a block whose handed-out slots are then all free resets.
void block_free_slot(NodeBlockData& block, std::uint32_t slot, bool block_zero);
// Whether the block has no slot left to hand out.
bool block_is_full(const NodeBlockHeader& header);

// A stored header whose slot bookkeeping would index past the last slot is refused as corrupt
// ("Corrupt node block: ..."). Also used for converted blocks.
std::expected<void, StateError> check_node_block_header(const NodeBlockHeader& header);

// Conversions of the older stored layouts into a current image.
// v2 (88-byte slots): names stay in the stored name data named by the copied hash.
std::expected<NodeBlockImagePtr, StateError> convert_v2_node_block(
    std::span<const std::uint8_t> stored);
// Inline names (128-byte slots, 511 of them): names are gathered into new name data;
// slots marked ExternalNameDeprecated find theirs through `external_name` (u64 key -> name,
// empty when unknown). Refuses a length byte above 43 and inline names that are not UTF-8.
struct ConvertedBlock {
  NodeBlockImagePtr image;
  base::NodeNameBuffer names;
};
std::expected<ConvertedBlock, StateError> convert_inline_node_block(
    std::span<const std::uint8_t> stored,
    const std::function<std::expected<std::string, StateError>(std::uint64_t key)>& external_name);

// Compacts the name data of a block whose flags say it holds unreferenced bytes and no slot
// was freed since load ((flags & 0xC) == 0x4) and whose name data is not empty: live names
// are laid back to back in slot order. Returns whether it compacted (and then marked the
// block modified).
bool compact_block_names(NodeBlockData& block);

// "Node" debug text of a node record.
std::string debug_node(const StateNode& node);

}  // namespace vorn::revision
