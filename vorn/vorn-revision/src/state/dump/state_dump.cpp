#include "vorn-revision/state/dump/state_dump.hpp"

#include <nlohmann/json.hpp>

#include "facilities/text/hex.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"

namespace vorn::revision {

namespace es = error_set;

std::string dump_type_data(const StateNode& node) {
  if (node.is_link()) {
    return "link " +
           facilities::text::hex_encode(
               std::span<const std::uint8_t>(node.address.data() + 32, 16)) +
           " rev " +
           facilities::text::hex_encode(std::span<const std::uint8_t>(node.address.data(), 32)) +
           " node " + std::to_string(node.child);
  }
  if (node.flags & node_flags::File) return "addr " + es::address_to_text(node_address(node));
  return "child " + std::to_string(node.child);
}

std::expected<std::optional<std::uint32_t>, StateError> dump_state(
    const std::shared_ptr<const Repository>& repository, const SharedState& state, PathPair& pair,
    WalkCheckState& walk, std::uint64_t depth, std::uint64_t max_depth, std::uint32_t id,
    std::uint32_t expected_parent) {
  using Next = std::optional<std::uint32_t>;
  auto loaded = load_state_node(*state, *repository, id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const StateNode node = *loaded;
  if (node.flags & node_flags::Discarded) {
    log_record(base::kLogInfo, "vorn_revision::state::dump",
               "Ignoring discarded node " + std::to_string(id));
    return Next();
  }
  if (auto ok = check_walk_step(node.parent, id, expected_parent, walk); !ok)
    return std::unexpected(std::move(ok.error()));
  auto name = resolve_node_name(*state, *repository, id);
  if (!name)
    return std::unexpected(
        error_with_context<StateError>(std::move(name.error()), "Failed to get node name"));
  pair.push(*name);
  const bool folder = node.is_directory();
  nlohmann::ordered_json record;
  record["name"] = pair.display + (folder ? "/" : "");
  record["id"] = id;
  record["parent"] = node.parent;
  record["sibling"] = node.sibling;
  record["mode"] = node.mode;
  record["size"] = node.size;
  record["flags"] = node.flags;
  record["typeData"] = dump_type_data(node);
  if (auto context = current_execution_context(); context && context->emit) {
    context->emit(kStateDumpNodeEvent, record.dump());
  }
  // A link's target is dumped even when it is the linked state's root (id 0).
  auto walk_chain = [&](const std::shared_ptr<const Repository>& repo, const SharedState& s,
                        std::uint32_t first, std::uint32_t parent,
                        bool target_first) -> std::expected<void, StateError> {
    auto chain = WalkCheckState::for_parent(parent);
    std::optional<std::uint32_t> c = first;
    while (c && (target_first || !ends_chain(*c))) {
      target_first = false;
      PathPair copy = pair;
      auto next = dump_state(repo, s, copy, chain, depth + 1, max_depth, *c, parent);
      if (!next) return std::unexpected(std::move(next.error()));
      c = *next;
    }
    return {};
  };
  if (max_depth == 0 || depth + 1 < max_depth) {
    if (folder) {
      if (auto ok = walk_chain(repository, state, node.child, id, false); !ok)
        return std::unexpected(std::move(ok.error()));
    } else if (node.is_link()) {
      auto opened = open_link_state(repository, state, LinkTarget::of(node));
      if (!opened) return std::unexpected(std::move(opened.error()));
      auto target = load_state_node(*opened->state, *opened->repository, node.child);
      if (!target) return std::unexpected(std::move(target.error()));
      if (auto ok = walk_chain(opened->repository, opened->state, node.child, target->parent,
                               node.child != kNoNode);
          !ok) {
        return std::unexpected(std::move(ok.error()));
      }
    }
  }
  pair.pop();
  if (ends_chain(node.sibling)) return Next();
  return Next(node.sibling);
}

}  // namespace vorn::revision
