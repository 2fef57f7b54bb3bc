#include "vorn-revision/state/diff/state_diff.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "facilities/runtime/walk_queue.hpp"
#include "facilities/text/hex.hpp"
#include "vorn-base/log.hpp"
#include "vorn-revision/filters.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/scan/scan.hpp"
#include "vorn-revision/util/path/path_normalize.hpp"
#include "vorn-revision/util/task_failure.hpp"
#include "vorn-revision/util/tree_walk.hpp"

namespace vorn::revision {

namespace rt = facilities::runtime;

namespace {

constexpr std::string_view kTarget = "vorn_revision::state::diff";

bool all_bits(std::uint16_t flags, std::uint16_t bits) { return (flags & bits) == bits; }

// A child as the comparison sees it: its id, record and path below its folder.
struct LoadedChild {
  std::uint32_t id = kNoNode;
  StateNode node;
  SharedPath path;
};

// The blocks a list's children were read from, names loaded. The children of one folder lie
// in a few blocks and come in name-hash order, so their reads go back and forth between those
// blocks: each is looked up here before the state's lock is taken again.
struct ListBlock {
  static constexpr std::size_t kKept = 8;
  std::array<std::uint32_t, kKept> index{};
  std::array<NodeBlockHandle, kKept> block{};
  std::size_t next = 0;  // the slot the next new block takes

  const NodeBlockHandle* find(std::uint32_t at) const {
    for (std::size_t i = 0; i < kKept; ++i) {
      if (block[i] && index[i] == at) return &block[i];
    }
    return nullptr;
  }
  const NodeBlockHandle& keep(std::uint32_t at, NodeBlockHandle handle) {
    const std::size_t slot = next;
    next = (next + 1) % kKept;
    index[slot] = at;
    block[slot] = std::move(handle);
    return block[slot];
  }
};

struct ReadChild {
  StateNode node;
  std::expected<std::string, StateError> name;
};

// The child's record and name under one lock of its block. The block's load error is returned.
std::expected<ReadChild, StateError> read_child(const ChildList& list, ListBlock& cache,
                                                std::uint32_t id) {
  const std::uint32_t at = node_block_index(id);
  const NodeBlockHandle* held = cache.find(at);
  if (held == nullptr) {
    auto block = get_node_block(*list.state, *list.repository, at);
    if (!block) return std::unexpected(std::move(block.error()));
    held = &cache.keep(at, std::move(*block));
  }
  auto g = (*held)->read();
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

using SubtreeResult = std::expected<std::vector<NodeChange>, StateError>;

// What every job of one diff shares.
struct DiffRun {
  std::uint16_t filter = 0;
  PathIgnored ignored;
  rt::CancellationToken token;
  std::shared_ptr<const TaskBound> bound;
  ChangeSink sink;  // the caller's, with the token
};

using SharedRun = std::shared_ptr<const DiffRun>;

// One pair of nodes to compare, with the paths they stand at.
struct PairArgs {
  SharedPath from_path;
  SharedPath to_path;
  NodeChangeState from;
  NodeChangeState to;
  std::shared_ptr<const GraftContext> graft;
};

// A folder pair of the walk until the pairs below it that it queued ended. With a list sink
// its records and theirs wait here, theirs put in where each was queued, as a walk in place
// would have written them; a channel sink has sent them already.
struct PairJoin final : rt::WalkJoin {
  PairJoin(std::shared_ptr<rt::WalkJoin> parent, std::size_t slot, SharedRun run,
           std::expected<void, StateError>* out = nullptr, ChangeSink* top_sink = nullptr)
      : rt::WalkJoin(std::move(parent)),
        slot(slot),
        run(std::move(run)),
        out(out),
        top_sink(top_sink) {}

  // A pair below queued once `at` of this pair's own records were written.
  std::size_t add_child(std::size_t at) {
    std::lock_guard lock(mu);
    child_at.push_back(at);
    children.emplace_back();
    return children.size() - 1;
  }
  void child_done(std::size_t at_slot, SubtreeResult result) {
    std::lock_guard lock(mu);
    children[at_slot] = std::move(result);
  }

  void finish() override {
    SubtreeResult result = [&]() -> SubtreeResult {
      if (own_error) return std::unexpected(std::move(*own_error));
      for (auto& child : children) {
        if (child && !*child) return std::unexpected(std::move(child->error()));
      }
      std::vector<NodeChange> merged;
      std::size_t taken = 0;
      for (std::size_t i = 0; i < children.size(); ++i) {
        for (; taken < child_at[i]; ++taken) merged.push_back(std::move(own[taken]));
        if (!children[i]) continue;
        for (NodeChange& change : **children[i]) merged.push_back(std::move(change));
      }
      for (; taken < own.size(); ++taken) merged.push_back(std::move(own[taken]));
      return merged;
    }();
    if (auto* up = static_cast<PairJoin*>(parent())) {
      up->child_done(slot, std::move(result));
    } else if (!result) {
      *out = std::unexpected(std::move(result.error()));
    } else {
      top_sink->extend(std::move(*result));
    }
  }

  const std::size_t slot;  // place among the parent's pairs below
  const SharedRun run;
  std::expected<void, StateError>* const out;  // the top pair's
  ChangeSink* const top_sink;                  // the top pair's: the caller's sink
  std::vector<NodeChange> own;                 // a list sink's records of this pair
  std::optional<StateError> own_error;         // set by the pair's own visit
  std::mutex mu;
  std::vector<std::size_t> child_at;
  std::vector<std::optional<SubtreeResult>> children;
};

void node_pair(rt::WalkQueue& queue, const SharedRun& run, PairArgs args,
               const std::shared_ptr<PairJoin>& join);

std::expected<void, StateError> cancelled(const DiffRun& run) {
  if (run.token.is_cancelled()) return std::unexpected(StateError::from_message("Diff cancelled"));
  return {};
}

// The record of one side's node; nothing for a side without a node or an id past the state's
// blocks. A block that cannot be read is an error, never an absent node.
std::expected<std::optional<StateNode>, StateError> probe(const NodeChangeState& side) {
  return read_change_node(side, side, ChangeSide::From);
}

// One comparison of two child lists (one folder pair) with the tasks it starts.
class ListWalk {
 public:
  ListWalk(const SharedRun& run, ChangeSink& sink, rt::WalkQueue& queue,
           const std::shared_ptr<PairJoin>& join, const NodeChangeState& from_parent,
           const NodeChangeState& to_parent, const SharedPath& from_dir, const SharedPath& to_dir,
           const ChildList& from_children, const ChildList& to_children,
           std::shared_ptr<const GraftContext> graft)
      : run_(run),
        sink_(sink),
        queue_(queue),
        join_(join),
        from_parent_(from_parent),
        to_parent_(to_parent),
        from_dir_(from_dir),
        to_dir_(to_dir),
        from_children_(from_children),
        to_children_(to_children),
        graft_(std::move(graft)) {}

  std::expected<void, StateError> run();

 private:
  std::expected<std::optional<LoadedChild>, StateError> load_child(const ChildList& list,
                                                                   ListBlock& cache,
                                                                   const SharedPath& dir,
                                                                   std::uint32_t id);
  std::expected<void, StateError> from_only(const LoadedChild& child);
  std::expected<void, StateError> to_only(std::uint32_t id);
  std::expected<void, StateError> pair(const LoadedChild& a, std::uint32_t b_id);
  std::expected<void, StateError> link_pair(const LoadedChild& a, const StateNode& b,
                                            const NodeChangeState& from, const NodeChangeState& to,
                                            const SharedPath& b_path, ChangeAction action,
                                            bool staged);
  bool can_graft(const SharedPath& b_path, const StateNode& a) const;
  std::expected<void, StateError> subtree(PairArgs args);
  std::expected<void, StateError> emit(const std::optional<SharedPath>& old_path,
                                       const NodeChangeState& from, const NodeChangeState& to,
                                       const SharedPath& path, ChangeAction action) {
    return emit_node_change(old_path, from, to, path, sink_, run_->ignored, action);
  }

  const SharedRun& run_;
  ChangeSink& sink_;
  rt::WalkQueue& queue_;
  const std::shared_ptr<PairJoin>& join_;
  const NodeChangeState& from_parent_;
  const NodeChangeState& to_parent_;
  const SharedPath& from_dir_;
  const SharedPath& to_dir_;
  const ChildList& from_children_;
  const ChildList& to_children_;
  std::shared_ptr<const GraftContext> graft_;
  ListBlock from_cache_;
  ListBlock to_cache_;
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

// Stable: entries of one name hash keep their listing order, so which of them is paired does
// not change from run to run.
void sort_by_hash(ChildList& list) {
  std::stable_sort(
      list.entries.begin(), list.entries.end(),
      [](const ChildEntry& a, const ChildEntry& b) { return a.name_hash < b.name_hash; });
}

std::expected<ChildList, StateError> list_side(const NodeChangeState& side, bool keep_deleted) {
  auto list = list_child_entries(side.state, side.repository, side.node, keep_deleted, true);
  if (list) sort_by_hash(*list);
  return list;
}

struct ChildLists {
  ChildList from;
  ChildList to;
};

// The two sorted child lists of a pair. A file on either side makes each node the only child
// of its parent folder (the paths are cut back to the parents); folders are listed in two
// the from side without its staged deletes.
std::expected<ChildLists, StateError> collect_child_lists(PairArgs& args) {
  auto from_node = probe(args.from);
  if (!from_node) return std::unexpected(std::move(from_node.error()));
  auto to_node = probe(args.to);
  if (!to_node) return std::unexpected(std::move(to_node.error()));
  auto is_file = [](const std::optional<StateNode>& n) {
    return n && (n->flags & node_flags::File);
  };
  if (is_file(*from_node) || is_file(*to_node)) {
    auto single = [](const NodeChangeState& side, const std::optional<StateNode>& node) {
      ChildList list{{}, side.repository, side.state};
      if (side.node != 0 && side.node != kNoNode && node)
        list.entries.push_back({node->name_hash, side.node});
      return list;
    };
    ChildLists lists{single(args.from, *from_node), single(args.to, *to_node)};
    args.from_path = parent_path(args.from_path);
    args.to_path = parent_path(args.to_path);
    return lists;
  }
  auto from_list = list_side(args.from, false);
  if (!from_list) return std::unexpected(std::move(from_list.error()));
  auto to_list = list_side(args.to, true);
  if (!to_list) return std::unexpected(std::move(to_list.error()));
  return ChildLists{std::move(*from_list), std::move(*to_list)};
}

// One pair's own comparison; the pairs below it are queued, and the pair ends with its visit.
void node_pair(rt::WalkQueue& queue, const SharedRun& run, PairArgs args,
               const std::shared_ptr<PairJoin>& join) {
  std::expected<void, StateError> compared = [&]() -> std::expected<void, StateError> {
    if (auto ok = cancelled(*run); !ok) return ok;
    auto lists = collect_child_lists(args);
    if (!lists) return std::unexpected(std::move(lists.error()));
    ChangeSink sink = run->sink.for_part(join->own);
    return ListWalk(run, sink, queue, join, args.from, args.to, args.from_path, args.to_path,
                    lists->from, lists->to, std::move(args.graft))
        .run();
  }();
  if (!compared) join->own_error = std::move(compared.error());
  rt::WalkJoin::end(join);
}

std::expected<void, StateError> ListWalk::subtree(PairArgs args) {
  const std::size_t slot = join_->add_child(join_->own.size());
  join_->expect();
  queue_.push([run = run_, args = std::move(args), join = join_, slot](rt::WalkQueue& q) {
    node_pair(q, run, args, std::make_shared<PairJoin>(join, slot, run));
  });
  return {};
}

std::expected<std::optional<LoadedChild>, StateError> ListWalk::load_child(const ChildList& list,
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
  if (diff_path_excluded(*list.repository, path, is_directory, run_->filter))
    return std::optional<LoadedChild>();
  return std::optional<LoadedChild>(LoadedChild{id, child->node, std::move(path)});
}

std::expected<void, StateError> ListWalk::run() {
  std::size_t t = 0;
  const auto& to_entries = to_children_.entries;
  for (const ChildEntry& entry : from_children_.entries) {
    if (auto ok = cancelled(*run_); !ok) return ok;
    auto a = load_child(from_children_, from_cache_, from_dir_, entry.node);
    if (!a) return std::unexpected(std::move(a.error()));
    if (!*a) continue;
    while (t < to_entries.size() && to_entries[t].name_hash < entry.name_hash) {
      if (auto ok = to_only(to_entries[t].node); !ok) return ok;
      ++t;
    }
    if (t >= to_entries.size() || to_entries[t].name_hash > entry.name_hash) {
      if (auto ok = from_only(**a); !ok) return ok;
      continue;
    }
    const std::uint32_t b = to_entries[t++].node;
    if (auto ok = pair(**a, b); !ok) return ok;
  }
  for (; t < to_entries.size(); ++t) {
    if (auto ok = cancelled(*run_); !ok) return ok;
    if (auto ok = to_only(to_entries[t].node); !ok) return ok;
  }
  return {};
}

std::expected<void, StateError> ListWalk::from_only(const LoadedChild& child) {
  const NodeChangeState from = side_of(from_children_, child.id, child.node);
  auto report = [&] {
    return emit(std::nullopt, from, no_node(to_parent_), child.path, ChangeAction::Delete);
  };
  if (child.id == 0 || child.id == kNoNode) return report();
  // A node moved away by a staged move is reported where it now stands. Only an id the to
  // state has no block for is absent there; a block that cannot be read fails the diff.
  NodeChangeState there_side{to_children_.repository, to_children_.state, {}, child.id, 0};
  auto there = probe(there_side);
  if (!there) return std::unexpected(std::move(there.error()));
  if (!*there || !all_bits((*there)->flags, node_flags::StagedMove)) return report();
  auto again = load_state_node(*from_children_.state, *from_children_.repository, child.id);
  if (!again) return std::unexpected(std::move(again.error()));
  if (std::memcmp(again->address.data() + 32, (*there)->address.data() + 32, 16) != 0)
    return report();
  return {};
}

std::expected<void, StateError> ListWalk::to_only(std::uint32_t id) {
  auto b = load_child(to_children_, to_cache_, to_dir_, id);
  if (!b) return std::unexpected(std::move(b.error()));
  if (!*b) return {};
  const std::uint16_t f = (*b)->node.flags;
  ChangeAction action = ChangeAction::Add;
  std::optional<SharedPath> old_path;
  if (all_bits(f, node_flags::StagedDelete)) {
    action = ChangeAction::Delete;
  } else if (all_bits(f, node_flags::StagedMove)) {
    action = ChangeAction::Move;
    auto was = resolve_node_path(*from_children_.state, *from_children_.repository, id);
    if (was && !was->empty()) {
      auto parsed = parse_relative_path_owned(std::move(*was));
      old_path = parsed ? std::move(*parsed) : SharedPath();
    }
  }
  return emit(old_path, no_node(from_parent_), side_of(to_children_, id, (*b)->node), (*b)->path,
              action);
}

bool ListWalk::can_graft(const SharedPath& b_path, const StateNode& a) const {
  const GraftContext& g = *graft_;
  if (!g.state || !g.repository || !path_under_recursive_pattern(g.patterns, b_path)) return false;
  auto resolved = resolve_state_path(b_path.display(), *g.state, *g.repository, 0);
  if (!resolved || resolved->node == kNoNode ||
      resolved->repository_id != g.repository->repository_id)
    return false;
  auto node = load_state_node(*g.state, *g.repository, resolved->node);
  if (!node || (node->flags & (node_flags::File | node_flags::Link))) return false;
  if (node->address != a.address) return false;
  if (node->flags & (node_flags::Staged | node_flags::Dirty)) return false;
  auto staged_below = has_staged_children_early(*g.state, *g.repository, resolved->node);
  return staged_below && !*staged_below;
}

std::expected<void, StateError> ListWalk::pair(const LoadedChild& a, std::uint32_t b_id) {
  auto read = read_child(to_children_, to_cache_, b_id);
  if (!read) return std::unexpected(std::move(read.error()));
  const StateNode& b = read->node;
  const bool address_equal = a.node.address == b.address;
  const bool extra_equal = a.node.mode == b.mode;
  const bool changed = !(address_equal && extra_equal);
  const bool staged = all_bits(b.flags, node_flags::Staged);
  const bool merged = all_bits(b.flags, node_flags::StagedMerge);
  const bool dirty = all_bits(b.flags, node_flags::Dirty);
  const NodeChangeState from = side_of(from_children_, a.id, a.node);
  const NodeChangeState to = side_of(to_children_, b_id, b);

  if (all_bits(b.flags, node_flags::StagedDelete) || all_bits(b.flags, node_flags::DirtyDelete))
    return emit(std::nullopt, from, to, a.path, ChangeAction::Delete);
  const auto& name = read->name;
  if (!name) {
    skip_record(b_id, name.error());
    return {};
  }
  const SharedPath b_path = to_dir_.join(*name);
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
  if (b.is_link()) return link_pair(a, b, from, to, b_path, action, staged);
  if (graft_ && !address_equal && can_graft(b_path, a.node))
    return emit(std::nullopt, from, to, b_path, ChangeAction::Graft);
  return subtree(PairArgs{a.path, b_path, from, to, graft_});
}

std::expected<void, StateError> ListWalk::link_pair(const LoadedChild& a, const StateNode& b,
                                                    const NodeChangeState& from,
                                                    const NodeChangeState& to,
                                                    const SharedPath& b_path, ChangeAction action,
                                                    bool staged) {
  const LinkTarget target = LinkTarget::of(b);
  const auto& access = to_children_.repository->link_access;
  if (access && !access->may_read(target.repository)) {
    log_record(base::kLogInfo, kTarget,
               "Diff node " + std::string(b_path.display()) +
                   " not descended: caller not authorized for linked repository " +
                   facilities::text::hex_encode(target.repository));
    return emit(std::nullopt, from, to, b_path, action);
  }
  auto linked = open_linked_repository(to_children_.repository, target.repository);
  auto linked_state = read_state_data(state_content_address(target.state_address), *linked);
  if (!linked_state) {
    return std::unexpected(
        error_with_context<StateError>(std::move(linked_state.error()), "Link error"));
  }
  auto below = has_staged_children_early(**linked_state, *linked, target.node);
  if (!below) return std::unexpected(std::move(below.error()));
  if (!staged || *below) {
    log_record(base::kLogInfo, kTarget,
               "Diff node " + std::string(b_path.display()) + " has linked changes, recurse diff");
    return subtree(PairArgs{a.path, b_path, from, to, nullptr});
  }
  log_record(base::kLogInfo, kTarget,
             "Diff node " + std::string(b_path.display()) + " has no linked changes");
  return emit(std::nullopt, from, to, b_path, action);
}

}  // namespace

bool diff_path_excluded(const Repository& repository, const SharedPath& path, bool is_directory,
                        std::uint16_t filter) {
  static_assert(diff_filter::Ignore == kScanIgnoreFilter && diff_filter::View == kScanViewFilter);
  return check_path_not_ignored(repository.filters.get(), path, is_directory, filter);
}

bool path_under_recursive_pattern(const FilterRules& patterns, const SharedPath& path) {
  const std::string_view shown = path.display();
  if (shown.empty() || shown == ".") return false;
  for (const FilterRule& p : patterns) {
    if (p.include) return false;
  }
  const std::string_view matched = path.lower();
  for (const FilterRule& p : patterns) {
    if (p.directory_only || p.any_depth) continue;
    const std::string_view text = p.pattern;
    if (text.size() < 3 || !text.ends_with("/**")) continue;
    const std::string_view prefix = text.substr(0, text.size() - 3);
    if (matched == prefix) return true;
    if (matched.size() > prefix.size() && matched.starts_with(prefix) &&
        matched[prefix.size()] == '/')
      return true;
  }
  return false;
}

std::expected<void, StateError> diff_states(const NodeChangeState& from, const NodeChangeState& to,
                                            const SharedPath& path, std::uint16_t filter,
                                            ChangeSink& sink,
                                            std::shared_ptr<const GraftContext> graft,
                                            std::shared_ptr<const TaskBound> bound) {
  if (to.repository && diff_path_excluded(*to.repository, path, true, filter)) {
    log_record(base::kLogInfo, kTarget, "Excluded by filter: " + std::string(path.display()));
    return {};
  }
  auto run = std::make_shared<DiffRun>(DiffRun{
      filter,
      [filter](const Repository& r, const SharedPath& p, bool is_directory) {
        return diff_path_excluded(r, p, is_directory, filter);
      },
      rt::current_task_token(), bound ? std::move(bound) : std::make_shared<const TaskBound>(),
      sink.with_token(rt::current_task_token())});
  // Folder pairs off an explicit queue, run by this thread and helpers (a slot of the bound
  // each): no pair waits on another, so no width or depth can run a pool or the stack out.
  std::expected<void, StateError> out;
  auto walked = run_tree_walk(*run->bound, [&](rt::WalkQueue& queue) {
    node_pair(queue, run, PairArgs{path, path, from, to, std::move(graft)},
              std::make_shared<PairJoin>(nullptr, 0, run, &out, &sink));
  });
  if (!walked) return std::unexpected(task_failure<StateError>(walked.error()));
  return out;
}

}  // namespace vorn::revision
