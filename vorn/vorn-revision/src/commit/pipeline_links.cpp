/*
 * Lists the repositories linked from a state, depth first, so the links found inside a repository
 * follow its own entry directly. Each level first drops links with auto-follow disabled, then
 * keeps one record per repository, then discards repositories already in the visited set. That set
 * is shared by the whole recursion, which is what ends link cycles.
 */
#include "vorn-revision/commit/pipeline_links.hpp"

#include <fmt/format.h>

#include <cstring>

#include "facilities/text/hex.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/state_data.hpp"

namespace vorn::revision {

namespace es = error_set;

namespace {

constexpr std::string_view kTarget = "vorn_revision::link";

RepositoryId record_repository(const LinkRecord& r) {
  RepositoryId id;
  std::memcpy(id.data(), r.data() + kLinkRecordRepositoryAt, id.size());
  return id;
}

// One repository of a level with the first record that names it; that record supplies both the
// listed path and the revision to descend into.
struct LinkGroup {
  RepositoryId repository{};
  LinkRecord first{};
};

}  // namespace

std::expected<std::vector<LinkListing>, es::StateError> list_links(
    std::string_view prefix, const SharedRepository& repository, const SharedState& state,
    unsigned depth, LinkedRepositories& visited) {
  auto records =
      es::with_context<es::StateError>(get_link_list(*state, *repository), "Failed to list links");
  if (!records) return std::unexpected(std::move(records.error()));

  std::vector<LinkGroup> groups;
  for (const auto& r : *records) {
    // Filtering comes before grouping, so a disabled link does not claim its repository and
    // another link to it can still be listed.
    if ((load_u32(r.data() + kLinkRecordFlagsAt) & kLinkDisableAutoFollow) != 0) {
      if (base::log_level_enabled(base::kLogInfo)) {
        base::vorn_log(base::kLogInfo, kTarget,
                       fmt::format("Auto follow disabled for link {}",
                                   facilities::text::hex_encode(record_repository(r))));
      }
      continue;
    }
    const RepositoryId id = record_repository(r);
    bool known = false;
    for (const auto& g : groups) known = known || g.repository == id;
    if (!known) groups.push_back({id, r});
  }
  // Every id of this level is claimed before any link is descended into.
  std::vector<LinkGroup> kept;
  for (auto& g : groups) {
    // If the root links A and B, and A links B too, B is claimed here and appears under the root's
    // path, not below A.
    if (visited.insert(g.repository).second) kept.push_back(std::move(g));
  }

  std::vector<LinkListing> out;
  for (const auto& g : kept) {
    auto node_path =
        resolve_node_path(*state, *repository, load_u32(g.first.data() + kLinkRecordNodeAt));
    const std::string path = node_path ? *node_path : std::string();
    LinkListing listing{prefix.empty() ? path : std::string(prefix) + "/" + path,
                        open_linked_repository(repository, g.repository), g.repository};
    const es::Hash revision = load_hash(g.first.data() + kLinkRecordRevisionAt);
    // Copied out because the listing is moved into the result before the recursion needs these
    // values.
    SharedRepository linked = listing.repository;
    std::string link_path = listing.path;
    out.push_back(std::move(listing));
    // Entries at the last permitted level are still listed, but their states are not read.
    if (depth + 1 >= kLinkListDepth) continue;
    auto inner = es::with_context<es::StateError>(
        read_state_data(state_content_address(revision), *linked), "Failed deserializing state");
    if (!inner) return std::unexpected(std::move(inner.error()));
    auto nested = list_links(link_path, linked, *inner, depth + 1, visited);
    if (!nested) return std::unexpected(std::move(nested.error()));
    for (auto& n : *nested) out.push_back(std::move(n));
  }
  return out;
}

}  // namespace vorn::revision
