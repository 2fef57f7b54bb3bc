#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn-error-set/address.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/link/link_pin.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/revision_state.hpp"
#include "vorn-revision/util/path/shared_path.hpp"

namespace vorn::revision {

// At most this many links are crossed on one path.
inline constexpr std::size_t kMaxLinkChainDepth = 8;

// One link crossed on a path, outermost first.
struct LinkHop {
  std::shared_ptr<const Repository> owner_repository;
  SharedState owner_state;  // the owner's walk state
  LinkId link_id{};
  LinkBranchId branch{};          // the record's branch, else the one inherited from above
  error_set::Hash pin_signature;  // from the pin state's record, else the walk state's
  std::uint32_t link_node = 0;
};

// Where a path lands through its links.
struct LinkResolution {
  std::vector<LinkHop> hops;
  PathPair link_path;      // root-relative path of the innermost crossed link node
  PathPair relative_path;  // the rest below it (missing components included)
  std::shared_ptr<const Repository> repository;
  SharedState walk_state;       // pinned by the innermost link node's own hash
  SharedState pin_state;        // pinned by the pin signature
  std::uint32_t base_node = 0;  // the innermost link's source node, or 0
};

// Resolves `path` of the root repository through nested links. The last component is never
// entered (a path naming a link ends at that link node); a missing component ends the walk
// with the rest in the relative path. Errors: "Maximum link nesting depth exceeded" for a
// ninth link, "Cyclic link nesting detected" for a link into a repository already on the
// chain (the root included), a missing record under "Failed to find link", an unreadable node
// under "Invalid path", an unreadable linked state under "Failed deserializing state".
std::expected<LinkResolution, error_set::StateError> resolve_link_chain(
    const std::shared_ptr<const Repository>& repository, const SharedState& walk_state,
    const SharedState& pin_state, std::string_view path, const LinkBranchId& branch);

// A link an operation crossed, with the linked state it works on.
struct TouchedLink {
  PathPair link_path;
  SharedState linked_state;
  LinkId link_id{};
  RepositoryId owner_id{};
  std::uint32_t link_node = 0;

  // The same link at the same path (the linked state is what the operation carries).
  bool same_link(const TouchedLink& other) const {
    return link_id == other.link_id && owner_id == other.owner_id && link_node == other.link_node &&
           link_path.display == other.link_path.display;
  }
};

// The links a stage or unstage operation touched, each with its changed flag. Thread-safe:
// the operation's walks fill it from several tasks.
class TouchedLinks {
 public:
  // A new link starts unchanged; an equal one already present stays, its flag cleared.
  void insert(TouchedLink link);
  // Marks the equal entry changed (inserting it when absent).
  void mark_changed(const TouchedLink& link);
  std::vector<std::pair<TouchedLink, bool>> entries() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<TouchedLink, bool>> entries_;
};

// Enters every hop into `touched`: hop i's linked state is hop i+1's owner state (the last
// one's is `final_state`); its path is its node's path in the owner, else `fallback_path`.
void record_link_chain(const std::vector<LinkHop>& hops, const SharedState& final_state,
                       std::string_view fallback_path, TouchedLinks& touched);

}  // namespace vorn::revision
