/*
 * Converts link records between bytes and fields, maintains the link list of a state, and moves
 * change paths from a linked repository to the place where it is mounted. The list is read from an
 * immutable block once and then kept in state.contents, where add_link_entry appends to it.
 * Nothing here writes the block back, so the hash in the state data still names the old list after
 * an addition.
 */
#include "vorn-revision/link/link_registry.hpp"

#include <cstring>

#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/state/state_data.hpp"
#include "vorn-storage/fragment.hpp"

namespace vorn::revision {

namespace es = error_set;

// The byte offsets are shared with record() and with code that reads raw records, such as
// update_link_record and add_link_entry. A change to the layout has to be made in all of them
// together.
LinkRecordFields LinkRecordFields::of(const LinkRecord& r) {
  LinkRecordFields f;
  std::memcpy(f.link_id.data(), &r[0], 16);
  std::memcpy(f.branch.data(), &r[16], 16);
  f.signature = load_hash(&r[32]);
  f.local_node = load_u32(&r[64]);
  f.flags = load_u32(&r[68]);
  f.spare = load_u32(&r[72]);
  return f;
}

LinkRecord LinkRecordFields::record() const {
  // Zeroed first, so bytes that no field covers are the same in equal records.
  LinkRecord r{};
  std::memcpy(&r[0], link_id.data(), 16);
  std::memcpy(&r[16], branch.data(), 16);
  store_hash(&r[32], signature);
  store_u32(&r[64], local_node);
  store_u32(&r[68], flags);
  store_u32(&r[72], spare);
  return r;
}

std::expected<std::vector<LinkRecord>, es::StateError> read_link_list(
    const RevisionState& state, const Repository& repository) {
  const es::Hash hash = state.data.read()->link_list();
  // A zero hash means that no list is stored. The empty vector lets the cache hold an empty list,
  // so later calls need not look again.
  if (storage::is_zero_hash(hash)) return std::vector<LinkRecord>{};
  auto bytes =
      es::with_context<es::StateError>(read_immutable_data(repository, state_content_address(hash),
                                                           state_block_read_options(repository)),
                                       "Failed to read state data");
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return parse_link_records(bytes->span());
}

std::expected<void, es::StateError> load_link_list_cache(const RevisionState& state,
                                                         const Repository& repository) {
  if (state.contents.read()->link_list) return {};
  // Read with no lock held; the write lock re-checks, so the first installed list wins.
  auto stored = read_link_list(state, repository);
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto c = state.contents.write();
  if (!c->link_list) c->link_list = std::move(*stored);
  return {};
}

// Refuses an id that is already listed with another signature. With X recorded at signature S on
// node 5, adding X, S, 5 changes nothing, X, S, 9 appends a second record, and X, T, 9 fails.
// Branch and flags are not compared, so an existing record keeps its own.
std::expected<void, es::StateError> add_link_entry(const RevisionState& state,
                                                   const Repository& repository,
                                                   const LinkRecordFields& entry) {
  if (auto loaded = load_link_list_cache(state, repository); !loaded) return loaded;
  auto c = state.contents.write();
  for (const LinkRecord& r : *c->link_list) {
    if (std::memcmp(&r[0], entry.link_id.data(), 16) != 0) continue;
    if (std::memcmp(&r[32], entry.signature.bytes.data(), 32) != 0)
      return std::unexpected(es::StateError::from_message("Link divergence"));
    if (load_u32(&r[64]) == entry.local_node) return {};
  }
  LinkRecordFields added = entry;
  added.spare = 0;
  c->link_list->push_back(added.record());
  return {};
}

namespace {

// Swaps the first prefix bytes of the path for the mount. With mount libs/core/, prefix 3 and path
// src/a.c, the rest becomes /a.c and then a.c, and the parts pushed are libs/core and a.c. A
// prefix longer than the path is cut to its length, which leaves an empty rest.
SharedPath remapped(const SharedPath& mount, std::size_t prefix, const SharedPath& path) {
  std::string_view rest = path.display();
  rest.remove_prefix(std::min(prefix, rest.size()));
  if (rest.starts_with('/')) rest.remove_prefix(1);
  std::string_view base = mount.display();
  if (base.ends_with('/')) base.remove_suffix(1);
  PathPair pair = PathPair::with_capacity(base.size() + rest.size() + 1);
  pair.push(base);
  pair.push(rest);
  return pair.to_shared();
}

}  // namespace

// Only the length of link_root is used, so the paths passed in are expected to begin with it. An
// empty root gives prefix 0 and keeps the whole path below the mount.
std::shared_ptr<std::vector<NodeChange>> remap_change_paths(const SharedPath& mount,
                                                            const SharedPath& link_root,
                                                            std::vector<NodeChange> changes) {
  const std::size_t prefix = link_root.display().size();
  for (NodeChange& change : changes) {
    change.path = remapped(mount, prefix, change.path);
    // The earlier path of a change needs the same treatment, or its two ends would be relative to
    // different repositories.
    if (change.from_path) change.from_path = remapped(mount, prefix, *change.from_path);
  }
  return std::make_shared<std::vector<NodeChange>>(std::move(changes));
}

}  // namespace vorn::revision
