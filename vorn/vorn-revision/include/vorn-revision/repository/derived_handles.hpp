#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "vorn-error-set/address.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/repository_config.hpp"
#include "vorn-revision/state/revision_state.hpp"

namespace vorn::revision {

// One layer with the derived handle of its source repository (layer_repository_handle of
// `parent` for the layer's repository id).
std::pair<Layer, SharedRepository> open_layer_repository(Layer layer, SharedRepository parent);

// Where one group of links to the same linked repository lives and how to reach it.
struct LinkGroupRepository {
  std::string path;              // the first link's path, below `prefix` when one is given
  SharedRepository repository;   // linked_repository_handle of the parent for the group's id
  RepositoryId repository_id{};  // the group's key
  error_set::Hash revision;      // the first link record's revision
};

// The path, handle and revision of a link group (records of `state`'s link list, all naming
// `repository_id`). A link node whose path cannot be resolved gives the empty path (only the
// prefix and "/" with a prefix). An empty group is refused ("link group without links").
std::expected<LinkGroupRepository, error_set::StateError> open_link_group_repository(
    std::vector<LinkRecord> links, std::string prefix, SharedState state, SharedRepository parent,
    RepositoryId repository_id);

}  // namespace vorn::revision
