#include "vorn-revision/state/dump/state_dump.hpp"

#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include "facilities/json/json_writer.hpp"
#include "facilities/text/hex.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/link/link_chain.hpp"

namespace vorn::revision {

namespace es = error_set;

namespace {

void append_dump_type_data(const StateNode& node, std::string& out) {
  if (node.is_link()) {
    out += "link ";
    out +=
        facilities::text::hex_encode(std::span<const std::uint8_t>(node.address.data() + 32, 16));
    out += " rev ";
    out += facilities::text::hex_encode(std::span<const std::uint8_t>(node.address.data(), 32));
    out += " node ";
  } else if (node.flags & node_flags::File) {
    out += "addr ";
    es::write_address(node_address(node), out);
    return;
  } else {
    out += "child ";
  }
  char digits[16];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, node.child).ptr);
}

}  // namespace

std::string dump_type_data(const StateNode& node) {
  std::string out;
  append_dump_type_data(node, out);
  return out;
}

namespace {

using Next = std::optional<std::uint32_t>;

// The (repository, revision) of every state entered from the dump's start down to a chain.
using LinkPath = std::vector<std::pair<RepositoryId, es::Hash>>;

bool on_path(const LinkPath& path, const RepositoryId& repository, const es::Hash& revision) {
  for (const auto& [r, h] : path) {
    if (r == repository && h == revision) return true;
  }
  return false;
}

// A folder (or a link's target) whose chain of children is being dumped.
struct Chain {
  std::shared_ptr<const Repository> repository;
  SharedState state;
  PathPair pair;  // the path of the node that holds the chain
  WalkCheckState walk;
  std::shared_ptr<const LinkPath> links;
  Next next;             // the child to dump next
  std::uint64_t depth;   // the children's depth
  std::uint32_t parent;  // the parent the children must name
  bool target_first;     // a link's target is dumped even when it is id 0
};

// The buffers of one dump's records, reused from node to node.
struct Scratch {
  facilities::json::JsonWriter record{256};
  std::string name;
  std::string type_data;
};

struct Dumped {
  Next sibling;                // the node's next sibling
  std::optional<Chain> below;  // its children, when the depth allows them
};

// Emits node `id`'s record and says what follows it.
std::expected<Dumped, StateError> dump_one(const std::shared_ptr<const Repository>& repository,
                                           const SharedState& state, const PathPair& at,
                                           const std::shared_ptr<const LinkPath>& links,
                                           WalkCheckState& walk, std::uint64_t depth,
                                           std::uint64_t max_depth, std::uint32_t id,
                                           std::uint32_t expected_parent, Scratch& scratch) {
  auto loaded = load_state_node(*state, *repository, id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const StateNode node = *loaded;
  if (node.flags & node_flags::Discarded) {
    log_record(base::kLogInfo, "vorn_revision::state::dump",
               "Ignoring discarded node " + std::to_string(id));
    return Dumped{};
  }
  if (auto ok = check_walk_step(node.parent, id, expected_parent, walk); !ok)
    return std::unexpected(std::move(ok.error()));
  auto name = resolve_node_name(*state, *repository, id);
  if (!name)
    return std::unexpected(
        error_with_context<StateError>(std::move(name.error()), "Failed to get node name"));
  const bool folder = node.is_directory();
  if (auto context = current_execution_context(); context && context->emit) {
    // One record per node of a tree of any size: written straight, without a document.
    // The name as PathPair::push would join it, folders with a "/" after it.
    std::string& name_text = scratch.name;
    name_text.assign(at.display);
    if (!name->empty() && !name_text.empty() && name_text.back() != '/') name_text += '/';
    name_text += *name;
    if (folder) name_text += '/';
    facilities::json::JsonWriter& record = scratch.record;
    record.clear();
    record.begin_object();
    record.key("name");
    if (!record.string(name_text)) (void)record.string(facilities::text::utf8_lossy(name_text));
    record.key("id");
    record.number(std::uint64_t{id});
    record.key("parent");
    record.number(std::uint64_t{node.parent});
    record.key("sibling");
    record.number(std::uint64_t{node.sibling});
    record.key("mode");
    record.number(std::uint64_t{node.mode});
    record.key("size");
    record.number(std::uint64_t{node.size});
    record.key("flags");
    record.number(std::uint64_t{node.flags});
    record.key("typeData");
    scratch.type_data.clear();
    append_dump_type_data(node, scratch.type_data);
    (void)record.string(scratch.type_data);
    record.end_object();
    context->emit(kStateDumpNodeEvent, record.text());
  }
  // Only a node whose children are dumped needs its own path (both forms).
  auto path_below = [&] {
    PathPair pair = at;
    pair.push(*name);
    return pair;
  };
  Dumped out;
  if (!ends_chain(node.sibling)) out.sibling = node.sibling;
  if (max_depth != 0 && depth + 1 >= max_depth) return out;
  if (folder) {
    out.below = Chain{
        repository, state, path_below(), WalkCheckState::for_parent(id), links, Next(node.child),
        depth + 1,  id,    false};
  } else if (node.is_link()) {
    const LinkTarget link = LinkTarget::of(node);
    // A link back to a state on the way here would be entered again and again: its record
    // stands, its content is not dumped a second time.
    if (on_path(*links, link.repository, link.state_address)) return out;
    // Nor does a chain of ever new pins (a corrupt or hostile one) go on for ever: links
    // nest no deeper than anywhere else in the library. `links` holds the start state too.
    if (links->size() > kMaxLinkChainDepth) {
      return std::unexpected(StateError::from_message("Maximum link nesting depth exceeded"));
    }
    auto opened = open_link_state(repository, state, link);
    if (!opened) return std::unexpected(std::move(opened.error()));
    auto target = load_state_node(*opened->state, *opened->repository, node.child);
    if (!target) return std::unexpected(std::move(target.error()));
    auto entered = std::make_shared<LinkPath>(*links);
    entered->emplace_back(link.repository, link.state_address);
    out.below = Chain{opened->repository,
                      opened->state,
                      path_below(),
                      WalkCheckState::for_parent(target->parent),
                      std::move(entered),
                      Next(node.child),
                      depth + 1,
                      target->parent,
                      node.child != kNoNode};
  }
  return out;
}

}  // namespace

// Depth first in chain order, as a recursive dump would emit the records, on an explicit stack:
// a chain of folders in a state can be far deeper than a thread's stack would allow.
std::expected<std::optional<std::uint32_t>, StateError> dump_state(
    const std::shared_ptr<const Repository>& repository, const SharedState& state, PathPair& pair,
    WalkCheckState& walk, std::uint64_t depth, std::uint64_t max_depth, std::uint32_t id,
    std::uint32_t expected_parent) {
  const auto start = std::make_shared<const LinkPath>(
      LinkPath{{repository->repository_id, state_address(*state)}});
  Scratch scratch;
  auto first = dump_one(repository, state, pair, start, walk, depth, max_depth, id, expected_parent,
                        scratch);
  if (!first) return std::unexpected(std::move(first.error()));
  std::vector<Chain> stack;
  if (first->below) stack.push_back(std::move(*first->below));
  while (!stack.empty()) {
    Chain& chain = stack.back();
    if (!chain.next || (!chain.target_first && ends_chain(*chain.next))) {
      stack.pop_back();
      continue;
    }
    chain.target_first = false;
    auto dumped = dump_one(chain.repository, chain.state, chain.pair, chain.links, chain.walk,
                           chain.depth, max_depth, *chain.next, chain.parent, scratch);
    if (!dumped) return std::unexpected(std::move(dumped.error()));
    chain.next = dumped->sibling;  // `chain` is not used past here: the stack may grow
    if (dumped->below) stack.push_back(std::move(*dumped->below));
  }
  return first->sibling;
}

}  // namespace vorn::revision
