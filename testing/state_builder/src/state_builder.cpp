/*
 * Turns a flat list of path rows into a revision state in three steps: the rows are placed in a
 * tree by name, addresses are computed from the leaves up, and the tree is then walked from the
 * top to add its nodes to an empty state. Writing a state goes through the same build, then saves
 * it and loads it back by its address. The remaining functions prepare special fixtures: a staged
 * state with a pending flag, and a file whose metadata record lists dependencies. Failures come
 * back as values, and the first one ends the work.
 */
#include "state_builder/state_builder.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string_view>

#include "vorn-revision/anchors.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/metadata/metadata_blob.hpp"
#include "vorn-revision/metadata_record.hpp"
#include "vorn-revision/nametable/name_table.hpp"
#include "vorn-revision/node/node_add.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-revision/state/file_metadata_block.hpp"
#include "vorn-revision/state/state_data.hpp"
#include "vorn-revision/state/state_write.hpp"
#include "vorn-revision/write_token.hpp"

namespace vorn::revision::test {

namespace {

// FNV-1a over the bytes, with the seed mixed into the start value so that one input gives
// unrelated results for different seeds. The products wrap modulo 2^64, as unsigned arithmetic
// does.
std::uint64_t fnv(std::string_view bytes, std::uint64_t seed) {
  std::uint64_t h = 1469598103934665603ULL ^ (seed * 0x9E3779B97F4A7C15ULL);
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// Holds a pointer into the caller's rows, so the rows must outlive the tree. A null row marks a
// folder that was only implied by a longer path.
struct Tree {
  const StateRow* row = nullptr;
  std::string name;
  std::map<std::string, std::unique_ptr<Tree>> children;  // by name, byte order
  std::array<std::uint8_t, 32> hash{};
};

// Walks the path one component at a time and creates what is absent. For "a/b" it takes "a" from
// offset 0, then "b" from offset 2, and stops at offset 4, past the end. Paths need no leading or
// trailing slash, since an empty component makes a node with an empty name.
Tree& place(Tree& root, const std::string& path) {
  Tree* at = &root;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string name = path.substr(start, slash - start);
    auto& child = at->children[name];
    if (!child) {
      child = std::make_unique<Tree>();
      child->name = name;
    }
    at = child.get();
    start = slash + 1;
  }
  return *at;
}

RowKind kind_of(const Tree& t) { return t.row ? t.row->kind : RowKind::Folder; }

// Children come first because a folder's summary contains their addresses. The sorted map makes
// the summary independent of the order of the rows.
void compute_hashes(Tree& t) {
  std::string summary;
  for (auto& [name, child] : t.children) {
    compute_hashes(*child);
    summary += name;
    // The zero byte ends the name; the kind byte and the 32 address bytes after it have fixed
    // widths, so neighbouring children cannot run together.
    summary += '\0';
    summary += static_cast<char>(kind_of(*child));
    summary.append(reinterpret_cast<const char*>(child->hash.data()), 32);
  }
  // A folder row with content is addressed like a file, which lets a test force a folder address
  // that does not follow from its children.
  if (t.row && (t.row->kind != RowKind::Folder || !t.row->content.empty())) {
    t.hash = content_address(t.row->content);
  } else {
    t.hash = content_address("folder\n" + summary);
  }
}

// Adds one level below `parent` and recurses into folders, using the id each added node received
// as the next parent.
std::expected<void, StateError> add_children(const RevisionState& state,
                                             const Repository& repository, std::uint32_t parent,
                                             const Tree& t) {
  for (const auto& [name, child] : t.children) {
    const StateRow* row = child->row;
    StateNode n;
    const RowKind kind = kind_of(*child);
    n.flags = kind == RowKind::File   ? node_flags::File
              : kind == RowKind::Link ? node_flags::Link
                                      : 0;
    // Row flags are joined to the kind's flag and cannot clear it.
    if (row) n.flags |= row->flags;
    n.name_hash = row && row->name_hash ? *row->name_hash : name_hash_lowercase(name);
    if (row && row->extra) n.mode = *row->extra;
    // A link's address is the linked state's hash (bytes 0 to 31) followed by the linked
    // repository's id (bytes 32 to 47). Its child index refers to a node of that other state,
    // which is why the recursion below skips links.
    if (kind == RowKind::Link) {
      std::memcpy(n.address.data(), row->link_state.bytes.data(), 32);
      std::memcpy(n.address.data() + 32, row->link_repository.data(), 16);
      n.child = row->link_node;
    } else if (kind == RowKind::File && row && row->store_content) {
      // The content goes into the repository here, while the state is still being built, so even a
      // build without a state write touches the store. The node takes the hash and context that
      // the write returned, not the builder's own hash.
      error_set::Context context;
      context.bytes[0] = row->identity;
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(row->content.data());
      auto stored = write_immutable_content(
          repository, std::span<const std::uint8_t>(bytes, row->content.size()), 0, context);
      if (!stored) {
        return std::unexpected(
            StateError::with_context(std::move(stored.error()), "writing test content"));
      }
      std::memcpy(n.address.data(), stored->hash.bytes.data(), 32);
      std::memcpy(n.address.data() + 32, stored->context.bytes.data(), 16);
    } else {
      std::memcpy(n.address.data(), child->hash.data(), 32);
      if (row) n.address[32] = row->identity;
    }
    if (kind == RowKind::File && row) n.size = row->content.size();
    auto id = add_child_node(state, repository, parent, name, n);
    if (!id) return std::unexpected(std::move(id.error()));
    if (kind == RowKind::Folder) {
      if (auto ok = add_children(state, repository, *id, *child); !ok) return ok;
    }
  }
  return {};
}

}  // namespace

// Fills the 32 bytes with four 64-bit hashes of the same content, seeded 1 to 4 and placed at
// offsets 0, 8, 16 and 24.
std::array<std::uint8_t, 32> content_address(std::string_view content) {
  std::array<std::uint8_t, 32> out{};
  for (std::uint64_t i = 0; i < 4; ++i) {
    const std::uint64_t h = fnv(content, i + 1);
    std::memcpy(out.data() + 8 * i, &h, 8);
  }
  return out;
}

std::expected<SharedState, StateError> build_state(const Repository& repository,
                                                   const std::vector<StateRow>& rows) {
  Tree root;
  // When two rows name the same path, the later one replaces the earlier.
  for (const StateRow& row : rows) place(root, row.path).row = &row;
  compute_hashes(root);
  SharedState state = new_empty_state();
  // Node 0 is the root, so the top-level names become its children.
  if (auto ok = add_children(*state, repository, 0, root); !ok)
    return std::unexpected(std::move(ok.error()));
  return state;
}

std::expected<SharedState, StateError> reread_state(const Repository& repository,
                                                    const error_set::Hash& address) {
  return read_state_data(state_content_address(address), repository);
}

// The returned state comes from the reread, so a test sees just what survived the write.
std::expected<WrittenState, StateError> write_state(const Repository& repository,
                                                    const std::vector<StateRow>& rows) {
  auto built = build_state(repository, rows);
  if (!built) return std::unexpected(std::move(built.error()));
  auto address = write_revision_state(**built, repository);
  if (!address) return std::unexpected(std::move(address.error()));
  auto state = reread_state(repository, *address);
  if (!state) return std::unexpected(std::move(state.error()));
  return WrittenState{*address, *state};
}

std::expected<void, std::string> stage_pending_operation(const std::filesystem::path& worktree,
                                                         std::uint32_t flag) {
  auto repository = open_repository_instance(repository_acquire_write_token(worktree), worktree,
                                             OpenAccess::Write);
  if (!repository) return std::unexpected(repository.error().to_string());
  auto state = new_empty_state();
  {
    auto d = state->data.write();
    d->set_flags(d->flags() | flag);
  }
  state_mark_modified(*state);
  auto written = write_revision_state(*state, **repository);
  if (!written) return std::unexpected(written.error().to_string());
  // The anchor needs the address from the write above, and the flush comes last so that it covers
  // both the state and the anchor.
  if (auto stored = store_staged_anchor(**repository, *written); !stored)
    return std::unexpected(stored.error().to_string());
  if (auto flushed = flush_stores(**repository); !flushed)
    return std::unexpected(flushed.error().to_string());
  return {};
}

std::vector<std::uint8_t> dependency_blob(const DependencyList& entries) {
  std::vector<std::uint8_t> b;
  // Both helpers emit the low byte first, whatever the host's byte order.
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto u16 = [&](std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  // Low byte first, this value comes out as the characters "pedf".
  u32(0x66646570);
  u32(1);
  u32(static_cast<std::uint32_t>(entries.size()));
  u32(0);
  for (const auto& [node, tags] : entries) {
    u32(node);
    u16(static_cast<std::uint16_t>(tags.size()));
    u16(0);
    for (const std::string& t : tags) {
      // Lengths and tag counts must stay below 65536 to fit their half words. A tag "abc" takes 2
      // + 3 + 1 = 6 bytes and "ab" takes 2 + 2 = 4, so the next field starts at an even offset.
      u16(static_cast<std::uint16_t>(t.size()));
      b.insert(b.end(), t.begin(), t.end());
      if (t.size() % 2) b.push_back(0);
    }
  }
  return b;
}

std::expected<void, std::string> set_file_dependencies(const RevisionState& state,
                                                       const Repository& repository,
                                                       std::uint32_t node,
                                                       const DependencyList& entries) {
  // The record starts empty, so the file's new metadata holds just this entry and nothing is
  // merged from an earlier record.
  MetadataBytes record;
  if (auto set = metadata_blob_set(record, "dependencies", dependency_blob(entries), 255); !set)
    return std::unexpected(set.error().to_string());
  auto hash = write_metadata_blob(repository, record);
  if (!hash) return std::unexpected(hash.error().to_string());
  // Each block covers 512 nodes: node 1000 is entry 488 of block 1.
  auto block = get_file_metadata_block(state, repository, node / 512);
  if (!block) return std::unexpected(block.error().to_string());
  {
    auto guard = (*block)->write();
    // The entry's first 32 bytes receive the record's hash, which ties the node to the record
    // written above.
    std::memcpy(guard->image->entry(node % 512).data(), hash->bytes.data(), 32);
    guard->mark_dirty();
  }
  state_insert_block(state, *block, node / 512);
  return {};
}

}  // namespace vorn::revision::test
