#include "vorn-revision/state/diff/state_diff.hpp"

#include <algorithm>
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
#include "vorn-revision/node/block_read_ahead.hpp"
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

// One child of a listing as the comparison reads it: its record and name, or the error that
// stands in their place until the child's turn comes (the walk fails, or skips the child, at
// the point where it would have read it).
struct ReadEntry {
  std::uint64_t name_hash = 0;  // the listing's
  std::uint32_t id = kNoNode;
  std::uint32_t name_at = 0;  // the name within the list's text
  std::uint32_t name_size = 0;
  std::int32_t error = -1;    // the list's error for this child, if any
  bool block_failed = false;  // the error is the block's (fails the diff), not the name's
  bool has_path = false;
  StateNode node;
  SharedPath path;  // below the pair's folder, made when first asked for
};

// One side's children of a folder pair in name-hash order, each read once: the records and
// names of a run of children in one block are copied under one lock of the block, and a
// child's path is only made when something is reported or filtered at it.
struct ReadList {
  std::shared_ptr<const Repository> repository;
  SharedState state;
  bool may_exclude = false;  // whether the diff's filters can leave a path of this side out
  std::vector<ReadEntry> entries;
  std::string names;
  std::vector<StateError> errors;

  std::string_view name(const ReadEntry& e) const {
    return std::string_view(names).substr(e.name_at, e.name_size);
  }
};

ReadList read_list(ChildList list, bool may_exclude) {
  ReadList out{std::move(list.repository), std::move(list.state), may_exclude, {}, {}, {}};
  const std::vector<ChildEntry>& listed = list.entries;
  NodeListCopies copies(out.state.get(), out.repository.get(), listed);
  NodeBlockCache cache;
  copies.copy_all(cache);
  // Stable: entries of one name hash keep their listing order, so which of them is paired
  // does not change from run to run.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> order(listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i)
    order[i] = {listed[i].name_hash, static_cast<std::uint32_t>(i)};
  std::sort(order.begin(), order.end());
  out.entries.reserve(listed.size());
  for (const auto& [hash, at] : order) {
    ReadEntry& e = out.entries.emplace_back();
    e.name_hash = hash;
    e.id = listed[at].node;
    e.error = copies.error_index(at);
    e.block_failed = copies.block_failed(at);
    if (e.block_failed) continue;
    e.node = copies.record(at);
    e.name_at = copies.name_at(at);
    e.name_size = copies.name_size(at);
  }
  out.names = copies.take_names();
  out.errors = copies.take_errors();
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
  std::shared_ptr<BlockReadAhead> read_ahead;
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
           ReadList& from_children, ReadList& to_children,
           std::shared_ptr<const GraftContext> graft)
      : run_(run),
        sink_(sink),
        queue_(queue),
        join_(join),
        from_parent_(from_parent),
        to_parent_(to_parent),
        from_dir_(from_dir),
        to_dir_(to_dir),
        from_(from_children),
        to_(to_children),
        graft_(std::move(graft)) {}

  std::expected<void, StateError> run();

 private:
  std::expected<bool, StateError> usable(ReadList& list, const SharedPath& dir, ReadEntry& e);
  std::expected<void, StateError> from_only(ReadEntry& child);
  std::expected<void, StateError> to_only(ReadEntry& b);
  std::expected<void, StateError> pair(ReadEntry& a, ReadEntry& b);
  std::expected<void, StateError> link_pair(ReadEntry& a, const StateNode& b,
                                            const NodeChangeState& from, const NodeChangeState& to,
                                            const SharedPath& b_path, ChangeAction action,
                                            bool staged);
  bool can_graft(const SharedPath& b_path, const StateNode& a) const;
  std::expected<void, StateError> subtree(PairArgs args);
  std::expected<void, StateError> emit(const std::optional<SharedPath>& old_path,
                                       NodeChangeState from, NodeChangeState to,
                                       const SharedPath& path, ChangeAction action,
                                       KnownRecords known) {
    return emit_node_change(old_path, std::move(from), std::move(to), path, sink_, run_->ignored,
                            action, known);
  }

  const SharedRun& run_;
  ChangeSink& sink_;
  rt::WalkQueue& queue_;
  const std::shared_ptr<PairJoin>& join_;
  const NodeChangeState& from_parent_;
  const NodeChangeState& to_parent_;
  const SharedPath& from_dir_;
  const SharedPath& to_dir_;
  ReadList& from_;
  ReadList& to_;
  std::shared_ptr<const GraftContext> graft_;
};

NodeChangeState side_of(const ReadList& list, const ReadEntry& e) {
  return NodeChangeState{list.repository, list.state, node_address(e.node), e.id, e.node.flags};
}

// The child's path below its pair's folder, made once.
const SharedPath& path_of(const ReadList& list, const SharedPath& dir, ReadEntry& e) {
  if (!e.has_path) {
    e.path = dir.join(list.name(e));
    e.has_path = true;
  }
  return e.path;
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

std::expected<ChildList, StateError> list_side(rt::WalkQueue& queue, const DiffRun& run,
                                               const NodeChangeState& side, bool keep_deleted) {
  std::uint32_t last = kNoNode;
  const ListingBlockHook entering = [&](const SharedState& state,
                                        const std::shared_ptr<const Repository>& repository,
                                        std::uint32_t index) {
    run.read_ahead->entering(queue, run.token, state, repository, last, index);
    last = index;
  };
  return list_child_entries(side.state, side.repository, side.node, keep_deleted, true, entering);
}

// Whether the filters `filter` selects can exclude any path of the repository: with no rules
// in them none is, and the comparison needs no path for what it leaves unreported.
bool filters_may_exclude(const Repository& repository, std::uint16_t filter) {
  const RepositoryFilters* filters = repository.filters.get();
  if (filters == nullptr) return false;
  return ((filter & diff_filter::Ignore) && !filters->ignore.empty()) ||
         ((filter & diff_filter::View) && !filters->view.empty());
}

struct ChildLists {
  ChildList from;
  ChildList to;
};

// The two child lists of a pair. A file on either side makes each node the only child of its
// parent folder (the paths are cut back to the parents); folders are listed whole, the from
// side without its staged deletes.
std::expected<ChildLists, StateError> collect_child_lists(rt::WalkQueue& queue, const DiffRun& run,
                                                          PairArgs& args) {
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
  auto from_list = list_side(queue, run, args.from, false);
  if (!from_list) return std::unexpected(std::move(from_list.error()));
  auto to_list = list_side(queue, run, args.to, true);
  if (!to_list) return std::unexpected(std::move(to_list.error()));
  return ChildLists{std::move(*from_list), std::move(*to_list)};
}

// One pair's own comparison; the pairs below it are queued, and the pair ends with its visit.
void node_pair(rt::WalkQueue& queue, const SharedRun& run, PairArgs args,
               const std::shared_ptr<PairJoin>& join) {
  std::expected<void, StateError> compared = [&]() -> std::expected<void, StateError> {
    if (auto ok = cancelled(*run); !ok) return ok;
    auto lists = collect_child_lists(queue, *run, args);
    if (!lists) return std::unexpected(std::move(lists.error()));
    const bool from_filtered = filters_may_exclude(*lists->from.repository, run->filter);
    const bool to_filtered = filters_may_exclude(*lists->to.repository, run->filter);
    ReadList from = read_list(std::move(lists->from), from_filtered);
    ReadList to = read_list(std::move(lists->to), to_filtered);
    ChangeSink sink = run->sink.for_part(join->own);
    return ListWalk(run, sink, queue, join, args.from, args.to, args.from_path, args.to_path, from,
                    to, std::move(args.graft))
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

// Whether the child takes part: a block that could not be read fails the diff, a name that
// could not be read skips the child (logged), and so does a path the filters exclude.
std::expected<bool, StateError> ListWalk::usable(ReadList& list, const SharedPath& dir,
                                                 ReadEntry& e) {
  if (e.block_failed) return std::unexpected(std::move(list.errors[e.error]));
  if (e.error >= 0) {
    skip_record(e.id, list.errors[e.error]);
    return false;
  }
  if (!list.may_exclude) return true;
  const bool is_directory = !(e.node.flags & (node_flags::File | node_flags::Link));
  return !diff_path_excluded(*list.repository, path_of(list, dir, e), is_directory, run_->filter);
}

std::expected<void, StateError> ListWalk::run() {
  std::size_t t = 0;
  std::vector<ReadEntry>& to_entries = to_.entries;
  for (ReadEntry& a : from_.entries) {
    if (auto ok = cancelled(*run_); !ok) return ok;
    auto use = usable(from_, from_dir_, a);
    if (!use) return std::unexpected(std::move(use.error()));
    if (!*use) continue;
    while (t < to_entries.size() && to_entries[t].name_hash < a.name_hash) {
      if (auto ok = to_only(to_entries[t]); !ok) return ok;
      ++t;
    }
    if (t >= to_entries.size() || to_entries[t].name_hash > a.name_hash) {
      if (auto ok = from_only(a); !ok) return ok;
      continue;
    }
    if (auto ok = pair(a, to_entries[t++]); !ok) return ok;
  }
  for (; t < to_entries.size(); ++t) {
    if (auto ok = cancelled(*run_); !ok) return ok;
    if (auto ok = to_only(to_entries[t]); !ok) return ok;
  }
  return {};
}

std::expected<void, StateError> ListWalk::from_only(ReadEntry& child) {
  const NodeChangeState from = side_of(from_, child);
  auto report = [&] {
    return emit(std::nullopt, from, no_node(to_parent_), path_of(from_, from_dir_, child),
                ChangeAction::Delete, {&child.node, nullptr});
  };
  if (child.id == 0 || child.id == kNoNode) return report();
  // A node moved away by a staged move is reported where it now stands. Only an id the to
  // state has no block for is absent there; a block that cannot be read fails the diff.
  NodeChangeState there_side{to_.repository, to_.state, {}, child.id, 0};
  auto there = probe(there_side);
  if (!there) return std::unexpected(std::move(there.error()));
  if (!*there || !all_bits((*there)->flags, node_flags::StagedMove)) return report();
  auto again = load_state_node(*from_.state, *from_.repository, child.id);
  if (!again) return std::unexpected(std::move(again.error()));
  if (std::memcmp(again->address.data() + 32, (*there)->address.data() + 32, 16) != 0)
    return report();
  return {};
}

std::expected<void, StateError> ListWalk::to_only(ReadEntry& b) {
  auto use = usable(to_, to_dir_, b);
  if (!use) return std::unexpected(std::move(use.error()));
  if (!*use) return {};
  const std::uint16_t f = b.node.flags;
  ChangeAction action = ChangeAction::Add;
  std::optional<SharedPath> old_path;
  if (all_bits(f, node_flags::StagedDelete)) {
    action = ChangeAction::Delete;
  } else if (all_bits(f, node_flags::StagedMove)) {
    action = ChangeAction::Move;
    auto was = resolve_node_path(*from_.state, *from_.repository, b.id);
    if (was && !was->empty()) {
      auto parsed = parse_relative_path_owned(std::move(*was));
      old_path = parsed ? std::move(*parsed) : SharedPath();
    }
  }
  return emit(old_path, no_node(from_parent_), side_of(to_, b), path_of(to_, to_dir_, b), action,
              {nullptr, &b.node});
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

std::expected<void, StateError> ListWalk::pair(ReadEntry& a, ReadEntry& b_entry) {
  if (b_entry.block_failed) return std::unexpected(std::move(to_.errors[b_entry.error]));
  const StateNode& b = b_entry.node;
  const bool address_equal = a.node.address == b.address;
  const bool extra_equal = a.node.mode == b.mode;
  const bool changed = !(address_equal && extra_equal);
  const bool staged = all_bits(b.flags, node_flags::Staged);
  const bool merged = all_bits(b.flags, node_flags::StagedMerge);
  const bool dirty = all_bits(b.flags, node_flags::Dirty);
  // Made only for a pair that reports or descends: most pairs of a diff are equal.
  auto from = [&] { return side_of(from_, a); };
  auto to = [&] { return side_of(to_, b_entry); };
  const KnownRecords known{&a.node, &b};

  if (all_bits(b.flags, node_flags::StagedDelete) || all_bits(b.flags, node_flags::DirtyDelete))
    return emit(std::nullopt, from(), to(), path_of(from_, from_dir_, a), ChangeAction::Delete,
                known);
  if (b_entry.error >= 0) {
    skip_record(b_entry.id, to_.errors[b_entry.error]);
    return {};
  }
  const std::string_view name = to_.name(b_entry);
  // The last component of a's path: its name, or the folder's own for an empty name.
  const std::string_view a_name = from_.name(a);
  const bool renamed = (a_name.empty() ? last_component(from_dir_.display()) : a_name) != name;
  const ChangeAction action = renamed ? ChangeAction::Move : ChangeAction::Keep;
  auto old_path = [&] {
    return renamed ? std::optional(path_of(from_, from_dir_, a)) : std::nullopt;
  };
  auto b_path = [&]() -> const SharedPath& { return path_of(to_, to_dir_, b_entry); };
  const bool a_file = a.node.flags & node_flags::File;
  const bool b_file = b.flags & node_flags::File;

  if (a_file && b_file) {
    if (!(changed || staged || merged || dirty || renamed)) return {};
    // A record the sink refuses is not built: no path, no sides (the flags are the listing's
    // copy of the record, which the walk reads throughout).
    if (!sink_.wants(action, node_change_flags(b.flags, action, true))) return {};
    return emit(old_path(), from(), to(), b_path(), action, known);
  }
  if (a_file != b_file) {
    if (auto ok = emit(std::nullopt, from(), to(), path_of(from_, from_dir_, a),
                       ChangeAction::Delete, known);
        !ok)
      return ok;
    return emit(std::nullopt, from(), to(), b_path(), ChangeAction::Add, known);
  }
  if (!extra_equal || renamed) {
    if (auto ok = emit(old_path(), from(), to(), b_path(), action, known); !ok) return ok;
  }
  if (address_equal && !staged && !merged && !dirty) return {};
  if (b.is_link()) return link_pair(a, b, from(), to(), b_path(), action, staged);
  if (graft_ && !address_equal && can_graft(b_path(), a.node))
    return emit(std::nullopt, from(), to(), b_path(), ChangeAction::Graft, known);
  return subtree(PairArgs{path_of(from_, from_dir_, a), b_path(), from(), to(), graft_});
}

std::expected<void, StateError> ListWalk::link_pair(ReadEntry& a, const StateNode& b,
                                                    const NodeChangeState& from,
                                                    const NodeChangeState& to,
                                                    const SharedPath& b_path, ChangeAction action,
                                                    bool staged) {
  const LinkTarget target = LinkTarget::of(b);
  const auto& access = to_.repository->link_access;
  if (access && !access->may_read(target.repository)) {
    log_record(base::kLogInfo, kTarget,
               "Diff node " + std::string(b_path.display()) +
                   " not descended: caller not authorized for linked repository " +
                   facilities::text::hex_encode(target.repository));
    return emit(std::nullopt, from, to, b_path, action, {&a.node, &b});
  }
  auto linked = open_linked_repository(to_.repository, target.repository);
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
    return subtree(PairArgs{path_of(from_, from_dir_, a), b_path, from, to, nullptr});
  }
  log_record(base::kLogInfo, kTarget,
             "Diff node " + std::string(b_path.display()) + " has no linked changes");
  return emit(std::nullopt, from, to, b_path, action, {&a.node, &b});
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
      sink.with_token(rt::current_task_token()), std::make_shared<BlockReadAhead>()});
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
