#pragma once

#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/revision_state.hpp"

namespace vorn::revision {

// Link record fields the listing reads: the linked repository id, the pinned revision, the
// link node and the flags word (bit 0: auto-follow disabled).
inline constexpr std::size_t kLinkRecordRepositoryAt = 0;
inline constexpr std::size_t kLinkRecordRevisionAt = 32;
inline constexpr std::size_t kLinkRecordNodeAt = 64;
inline constexpr std::size_t kLinkRecordFlagsAt = 68;
inline constexpr std::uint32_t kLinkDisableAutoFollow = 0x1;

// Levels of nested links list_links reads: links inside the repository the eighth level
// mounts are not read.
inline constexpr unsigned kLinkListDepth = 8;

// One linked repository met by list_links: the path of its link (nested levels joined with
// "/"), a handle on it sharing the stores, and its id.
struct LinkListing {
  std::string path;
  SharedRepository repository;
  RepositoryId repository_id{};
};

// The repositories one listing has met, shared by all its levels.
using LinkedRepositories = std::set<RepositoryId>;

// The links of `state` and, depth first, the links inside each linked repository at its
// pinned revision: pre-order, each repository once (at the first link that mounts it, in
// link-list order; a link back to a repository already met ends there), links with
// auto-follow disabled neither listed nor followed ("Auto follow disabled for link {id}"),
// nothing read below depth kLinkListDepth - 1. A link whose node has no path is listed with
// an empty last component. The first failure ends the listing ("Failed to list links",
// "Failed deserializing state"); `visited` keeps the ids added before it.
std::expected<std::vector<LinkListing>, error_set::StateError> list_links(
    std::string_view prefix, const SharedRepository& repository, const SharedState& state,
    unsigned depth, LinkedRepositories& visited);

}  // namespace vorn::revision
