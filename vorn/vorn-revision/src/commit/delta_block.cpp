/*
 * Collects the changes of a commit as packed fixed-size entries and stores them as one immutable
 * block. append_delta_entry adds to a shared buffer under its lock; write_delta_block empties that
 * buffer, writes the bytes and records their hash and count in the state tree; read_delta_entries
 * turns such bytes back into entries. The state tree must be loaded by the time of the write, or
 * setting the hash fails.
 */
#include "vorn-revision/commit/delta_block.hpp"

#include <fmt/format.h>
#include <cstring>

#include "vorn-base/log.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/node/node_block.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;
namespace nf = node_flags;

namespace {
// Uses memcpy because the position in the byte buffer need not be aligned for a 16-bit load.
std::uint16_t load_u16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
void store_u16(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, 2); }

// With bits 0x18, flags 0x10 fail here, where a plain nonzero test would pass.
constexpr bool has_all(std::uint16_t flags, std::uint16_t bits) { return (flags & bits) == bits; }

// Delta blocks are state blocks, except that a clone's first commits stay local.
constexpr std::uint64_t kDeltaWriteFlags = 0x100;
}  // namespace

// One action is kept, and the order of the tests decides: a node marked both added and deleted is
// recorded as deleted. The modified and merged bits are independent of it.
DeltaEntry DeltaEntry::of(std::uint32_t node, std::uint16_t flags) {
  DeltaEntry e;
  e.node = node;
  if (has_all(flags, nf::StagedDelete)) {
    e.action = DeltaAction::Deleted;
  } else if (has_all(flags, nf::StagedAdd)) {
    e.action = DeltaAction::Added;
  } else if (has_all(flags, nf::StagedMove)) {
    e.action = DeltaAction::Moved;
  } else if (has_all(flags, nf::StagedCopy)) {
    e.action = DeltaAction::Copied;
  }
  if (has_all(flags, nf::StagedModify)) e.change_bits |= kModified;
  if (has_all(flags, nf::StagedMerge)) e.change_bits |= kMerged;
  return e;
}

DeltaEntry DeltaEntry::read(const std::uint8_t* at) {
  DeltaEntry e;
  e.node = load_u32(at);
  e.action = static_cast<DeltaAction>(load_u16(at + 8));
  e.change_bits = load_u16(at + 10);
  return e;
}

void DeltaEntry::write(std::uint8_t* at) const {
  store_u32(at, node);
  // Bytes 4 to 7 hold no field and are zeroed, so equal entries give equal bytes; read skips them.
  store_u32(at + 4, 0);
  store_u16(at + 8, static_cast<std::uint16_t>(action));
  store_u16(at + 10, change_bits);
}

std::size_t DeltaBuffer::size() const { return bytes_.read()->size(); }

std::vector<std::uint8_t> DeltaBuffer::take() { return std::move(*bytes_.write()); }

void append_delta_entry(std::shared_ptr<DeltaBuffer> buffer, std::uint32_t id,
                        std::uint16_t flags) {
  const DeltaEntry entry = DeltaEntry::of(id, flags);
  {
    auto bytes = buffer->bytes_.write();
    const std::size_t at = bytes->size();
    bytes->resize(at + DeltaEntry::kSize);
    // The pointer is fetched after the resize, which may have moved the storage.
    entry.write(bytes->data() + at);
  }
  buffer.reset();
}

std::expected<void, StateError> set_delta_block(const RevisionState& state, const es::Hash& hash,
                                                std::uint32_t count) {
  StateTree tree;
  {
    auto c = state.contents.read();
    if (!c->tree_loaded) return std::unexpected(StateError::from_message("Tree not loaded"));
    tree = c->tree;
  }
  // An unchanged hash returns before the tree is marked as changed.
  if (tree.delta_block() == hash) return {};
  tree.set_hash_at(StateTree::kDeltaBlockAt, hash);
  store_u32(&tree.bytes[StateTree::kDeltaValueAt], count);
  tree.mark_changed();
  state.contents.write()->tree = tree;
  return {};
}

// An empty buffer stores no content, yet the zero hash and count 0 are still set, so an earlier
// block's hash does not stay in the tree.
std::expected<void, StateError> write_delta_block(const Repository& repository,
                                                  const RevisionState& state, DeltaBuffer& buffer) {
  const std::vector<std::uint8_t> bytes = buffer.take();
  const auto count = static_cast<std::uint32_t>(bytes.size() / DeltaEntry::kSize);
  es::Hash hash{};
  if (!bytes.empty()) {
    const std::uint64_t flags =
        kDeltaWriteFlags | (repository.clone_mode.get() ? 0 : kWriteFlagUpload);
    auto written = es::with_context<StateError>(
        write_immutable_content(repository, bytes, state_write_flags(repository, flags)),
        "Failed writing delta block to immutable store");
    if (!written) return std::unexpected(std::move(written.error()));
    hash = written->hash;
  }
  auto set = es::with_context<StateError>(set_delta_block(state, hash, count),
                                          "Failed setting delta block in state");
  if (!set) return std::unexpected(std::move(set.error()));
  if (count != 0 && base::log_level_enabled(base::kLogInfo)) {
    base::vorn_log(base::kLogInfo, "vorn_revision::commit",
                   fmt::format("Generated delta block with {} nodes", count));
  }
  return {};
}

// A tail shorter than one entry is left out: bytes for two and a half entries give two.
std::vector<DeltaEntry> read_delta_entries(std::span<const std::uint8_t> block) {
  std::vector<DeltaEntry> out;
  out.reserve(block.size() / DeltaEntry::kSize);
  for (std::size_t at = 0; at + DeltaEntry::kSize <= block.size(); at += DeltaEntry::kSize) {
    out.push_back(DeltaEntry::read(block.data() + at));
  }
  return out;
}

}  // namespace vorn::revision
