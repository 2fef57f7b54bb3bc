#include "vorn-revision/state/diff/state_diff.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "facilities/text/hex.hpp"
#include "vorn-base/log.hpp"
#include "vorn-revision/filters.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_tree.hpp"

namespace vorn::revision {

namespace {

constexpr std::string_view kTarget = "vorn_revision::state::diff";

bool all_bits(std::uint16_t flags, std::uint16_t bits) { return (flags & bits) == bits; }

// A child as the comparison sees it: its id, record and path below its folder.
struct LoadedChild {
  std::uint32_t id = kNoNode;
  StateNode node;
  SharedPath path;
};

// The block a list's last child was read from, names loaded: children of one folder mostly
// share a block, so a read takes one block lock.
struct ListBlock {
  std::uint32_t index = kNoNode;
  NodeBlockHandle block;
};

struct ReadChild {
  StateNode node;
  std::expected<std::string, StateError> name;
};

// The child's record and name under one lock of its block. The block's load error is returned.
std::expected<ReadChild, StateError> read_child(const ChildList& list, ListBlock& cache,
                                                std::uint32_t id) {
  if (cache.index != node_block_index(id) || !cache.block) {
    auto block = get_node_block(*list.state, *list.repository, node_block_index(id));
    if (!block) return std::unexpected(std::move(block.error()));
    cache = {node_block_index(id), *block};
  }
  auto g = cache.block->read();
  ReadChild out{g->image->nodes[node_slot(id)], std::string()};
  auto name = block_node_name(*g, node_slot(id));
  if (name) {
    out.name = std::string(*name);
  } else {
    out.name =
        std::unexpected(error_with_context<StateError>(std::move(name.error()), "Node name"));
  }
  return out;
}

struct DiffWalk {
  ChangeSink& sink;
  std::uint16_t filter;
  PathIgnored ignored;

  std::expected<void, StateError> node_pair(const SharedPath& from_path, const SharedPath& to_path,
                                            const NodeChangeState& from, const NodeChangeState& to);
  std::expected<void, StateError> child_lists(const NodeChangeState& from_parent,
                                              const NodeChangeState& to_parent,
                                              const SharedPath& from_dir, const SharedPath& to_dir,
                                              const ChildList& from_children,
                                              const ChildList& to_children);
  std::expected<std::optional<LoadedChild>, StateError> load_child(const ChildList& list,
                                                                   ListBlock& cache,
                                                                   const SharedPath& dir,
                                                                   std::uint32_t id);
  std::expected<void, StateError> from_only(const NodeChangeState& to_parent,
                                            const LoadedChild& child,
                                            const ChildList& from_children,
                                            const ChildList& to_children);
  std::expected<void, StateError> to_only(const NodeChangeState& from_parent,
                                          const SharedPath& to_dir, const ChildList& from_children,
                                          const ChildList& to_children, ListBlock& to_cache,
                                          std::uint32_t id);
  std::expected<void, StateError> pair(const LoadedChild& a, std::uint32_t b_id,
                                       const SharedPath& to_dir, const ChildList& from_children,
                                       const ChildList& to_children, ListBlock& to_cache);
  std::expected<void, StateError> emit(const std::optional<SharedPath>& old_path,
                                       const NodeChangeState& from, const NodeChangeState& to,
                                       const SharedPath& path, ChangeAction action) {
    return emit_node_change(old_path, from, to, path, sink, ignored, action);
  }
};

NodeChangeState side_of(const ChildList& list, std::uint32_t id, const StateNode& node) {
  return NodeChangeState{list.repository, list.state, node_address(node), id, node.flags};
}

NodeChangeState no_node(const NodeChangeState& parent) {
  return NodeChangeState{parent.repository, parent.state, {}, kNoNode, 0};
}

// The path of the folder that holds `path` (the root for a path without "/").
SharedPath parent_path(const SharedPath& path) {
  auto cut = [](std::string_view text) {
    const auto slash = text.rfind('/');
    return std::string(slash == std::string_view::npos ? std::string_view()
                                                       : text.substr(0, slash));
  };
  return SharedPath::make(cut(path.display()), cut(path.lower()));
}

std::string_view last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void skip_record(std::uint32_t id, const StateError& error) {
  log_record(base::kLogError, kTarget,
             "Skipping node " + std::to_string(id) + " with invalid name: " + error.to_string());
}

bool is_file_side(const NodeChangeState& side) {
  if (!side.state || !side.repository) return false;
  auto node = load_state_node(*side.state, *side.repository, side.node);
  return node && (node->flags & node_flags::File);
}

// The one-entry list of a file case side (empty when the side has no loadable node).
ChildList single_entry(const NodeChangeState& side) {
  ChildList list{{}, side.repository, side.state};
  if (side.node == 0 || side.node == kNoNode) return list;
  auto node = load_state_node(*side.state, *side.repository, side.node);
  if (node) list.entries.push_back({node->name_hash, side.node});
  return list;
}

void sort_by_hash(ChildList& list) {
  std::sort(list.entries.begin(), list.entries.end(),
            [](const ChildEntry& a, const ChildEntry& b) { return a.name_hash < b.name_hash; });
}

std::expected<void, StateError> DiffWalk::node_pair(const SharedPath& from_path,
                                                    const SharedPath& to_path,
                                                    const NodeChangeState& from,
                                                    const NodeChangeState& to) {
  if (is_file_side(from) || is_file_side(to)) {
    // Each node is compared as the only child of its folder.
    ChildList from_list = single_entry(from), to_list = single_entry(to);
    return child_lists(from, to, parent_path(from_path), parent_path(to_path), from_list, to_list);
  }
  auto from_list = list_child_entries(from.state, from.repository, from.node, false, true);
  auto to_list = list_child_entries(to.state, to.repository, to.node, true, true);
  if (!from_list) return std::unexpected(std::move(from_list.error()));
  if (!to_list) return std::unexpected(std::move(to_list.error()));
  sort_by_hash(*from_list);
  sort_by_hash(*to_list);
  return child_lists(from, to, from_path, to_path, *from_list, *to_list);
}

std::expected<std::optional<LoadedChild>, StateError> DiffWalk::load_child(const ChildList& list,
                                                                           ListBlock& cache,
                                                                           const SharedPath& dir,
                                                                           std::uint32_t id) {
  auto child = read_child(list, cache, id);
  if (!child) return std::unexpected(std::move(child.error()));
  if (!child->name) {
    skip_record(id, child->name.error());
    return std::optional<LoadedChild>();
  }
  SharedPath path = dir.join(*child->name);
  const bool is_directory = !(child->node.flags & (node_flags::File | node_flags::Link));
  if (diff_path_excluded(*list.repository, path, is_directory, filter))
    return std::optional<LoadedChild>();
  return std::optional<LoadedChild>(LoadedChild{id, child->node, std::move(path)});
}

std::expected<void, StateError> DiffWalk::child_lists(const NodeChangeState& from_parent,
                                                      const NodeChangeState& to_parent,
                                                      const SharedPath& from_dir,
                                                      const SharedPath& to_dir,
                                                      const ChildList& from_children,
                                                      const ChildList& to_children) {
  std::size_t t = 0;
  const auto& to_entries = to_children.entries;
  ListBlock from_cache, to_cache;
  for (const ChildEntry& entry : from_children.entries) {
    auto a = load_child(from_children, from_cache, from_dir, entry.node);
    if (!a) return std::unexpected(std::move(a.error()));
    if (!*a) continue;
    while (t < to_entries.size() && to_entries[t].name_hash < entry.name_hash) {
      if (auto ok = to_only(from_parent, to_dir, from_children, to_children, to_cache,
                            to_entries[t].node);
          !ok)
        return ok;
      ++t;
    }
    if (t >= to_entries.size() || to_entries[t].name_hash > entry.name_hash) {
      if (auto ok = from_only(to_parent, **a, from_children, to_children); !ok) return ok;
      continue;
    }
    const std::uint32_t b = to_entries[t++].node;
    if (auto ok = pair(**a, b, to_dir, from_children, to_children, to_cache); !ok) return ok;
  }
  for (; t < to_entries.size(); ++t) {
    if (auto ok =
            to_only(from_parent, to_dir, from_children, to_children, to_cache, to_entries[t].node);
        !ok)
      return ok;
  }
  return {};
}

std::expected<void, StateError> DiffWalk::from_only(const NodeChangeState& to_parent,
                                                    const LoadedChild& child,
                                                    const ChildList& from_children,
                                                    const ChildList& to_children) {
  const NodeChangeState from = side_of(from_children, child.id, child.node);
  auto report = [&] {
    return emit(std::nullopt, from, no_node(to_parent), child.path, ChangeAction::Delete);
  };
  if (child.id == 0 || child.id == kNoNode) return report();
  // A node moved away by a staged move is reported where it now stands.
  const RevisionState& to_state = *to_children.state;
  if (node_block_index(child.id) >= state_node_block_count(to_state)) return report();
  auto block =
      ensure_state_block_loaded(to_state, *to_children.repository, node_block_index(child.id));
  if (!block) return report();
  const StateNode there = read_node_record(**block, node_slot(child.id));
  if (!all_bits(there.flags, node_flags::StagedMove)) return report();
  auto again = load_state_node(*from_children.state, *from_children.repository, child.id);
  if (!again || std::memcmp(again->address.data() + 32, there.address.data() + 32, 16) != 0)
    return report();
  return {};
}

std::expected<void, StateError> DiffWalk::to_only(const NodeChangeState& from_parent,
                                                  const SharedPath& to_dir,
                                                  const ChildList& from_children,
                                                  const ChildList& to_children, ListBlock& to_cache,
                                                  std::uint32_t id) {
  auto b = load_child(to_children, to_cache, to_dir, id);
  if (!b) return std::unexpected(std::move(b.error()));
  if (!*b) return {};
  const std::uint16_t f = (*b)->node.flags;
  ChangeAction action = ChangeAction::Add;
  std::optional<SharedPath> old_path;
  if (all_bits(f, node_flags::StagedDelete)) {
    action = ChangeAction::Delete;
  } else if (all_bits(f, node_flags::StagedMove)) {
    action = ChangeAction::Move;
    auto was = resolve_node_path(*from_children.state, *from_children.repository, id);
    if (was && !was->empty()) old_path = SharedPath::from_str(*was);
  }
  return emit(old_path, no_node(from_parent), side_of(to_children, id, (*b)->node), (*b)->path,
              action);
}

std::expected<void, StateError> DiffWalk::pair(const LoadedChild& a, std::uint32_t b_id,
                                               const SharedPath& to_dir,
                                               const ChildList& from_children,
                                               const ChildList& to_children, ListBlock& to_cache) {
  auto read = read_child(to_children, to_cache, b_id);
  if (!read) return std::unexpected(std::move(read.error()));
  const StateNode& b = read->node;
  const bool address_equal = a.node.address == b.address;
  const bool extra_equal = a.node.mode == b.mode;
  const bool changed = !(address_equal && extra_equal);
  const bool staged = all_bits(b.flags, node_flags::Staged);
  const bool merged = all_bits(b.flags, node_flags::StagedMerge);
  const bool dirty = all_bits(b.flags, node_flags::Dirty);
  const NodeChangeState from = side_of(from_children, a.id, a.node);
  const NodeChangeState to = side_of(to_children, b_id, b);

  if (all_bits(b.flags, node_flags::StagedDelete) || all_bits(b.flags, node_flags::DirtyDelete))
    return emit(std::nullopt, from, to, a.path, ChangeAction::Delete);
  const auto& name = read->name;
  if (!name) {
    skip_record(b_id, name.error());
    return {};
  }
  const SharedPath b_path = to_dir.join(*name);
  const bool renamed = last_component(a.path.display()) != *name;
  const ChangeAction action = renamed ? ChangeAction::Move : ChangeAction::Keep;
  const std::optional<SharedPath> old_path = renamed ? std::optional(a.path) : std::nullopt;
  const bool a_file = a.node.flags & node_flags::File;
  const bool b_file = b.flags & node_flags::File;

  if (a_file && b_file) {
    if (changed || staged || merged || dirty || renamed)
      return emit(old_path, from, to, b_path, action);
    return {};
  }
  if (a_file != b_file) {
    if (auto ok = emit(std::nullopt, from, to, a.path, ChangeAction::Delete); !ok) return ok;
    return emit(std::nullopt, from, to, b_path, ChangeAction::Add);
  }
  if (!extra_equal || renamed) {
    if (auto ok = emit(old_path, from, to, b_path, action); !ok) return ok;
  }
  if (address_equal && !staged && !merged && !dirty) return {};
  if (!b.is_link()) return node_pair(a.path, b_path, from, to);

  // A link pair: compared in the linked state unless only staged and nothing below is.
  LinkTarget target = LinkTarget::of(b);
  auto linked = open_linked_repository(to_children.repository, target.repository);
  auto linked_state = read_state_data(state_content_address(target.state_address), *linked);
  if (!linked_state) {
    return std::unexpected(
        error_with_context<StateError>(std::move(linked_state.error()), "Link error"));
  }
  auto below = has_staged_children(**linked_state, *linked, target.node);
  if (!below) return std::unexpected(std::move(below.error()));
  if (!staged || *below) {
    log_record(base::kLogInfo, kTarget,
               "Diff node " + std::string(b_path.display()) + " has linked changes, recurse diff");
    return node_pair(a.path, b_path, from, to);
  }
  log_record(base::kLogInfo, kTarget,
             "Diff node " + std::string(b_path.display()) + " has no linked changes");
  return emit(std::nullopt, from, to, b_path, action);
}

}  // namespace

bool diff_path_excluded(const Repository& repository, const SharedPath& path, bool is_directory,
                        std::uint16_t filter) {
  if (path.empty() || !repository.filters) return false;
  const RepositoryFilters& f = *repository.filters;
  return ((filter & diff_filter::Ignore) &&
          filter_excludes(f.ignore, path.display(), path.lower(), is_directory)) ||
         ((filter & diff_filter::View) &&
          filter_excludes(f.view, path.display(), path.lower(), is_directory));
}

std::expected<void, StateError> diff_states(const NodeChangeState& from, const NodeChangeState& to,
                                            const SharedPath& path, std::uint16_t filter,
                                            ChangeSink& sink) {
  if (to.repository && diff_path_excluded(*to.repository, path, true, filter)) {
    log_record(base::kLogInfo, kTarget, "Excluded by filter: " + std::string(path.display()));
    return {};
  }
  DiffWalk walk{sink, filter,
                [filter](const Repository& r, const SharedPath& p, bool is_directory) {
                  return diff_path_excluded(r, p, is_directory, filter);
                }};
  return walk.node_pair(path, path, from, to);
}

}  // namespace vorn::revision
