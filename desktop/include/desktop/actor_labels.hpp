#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <qm2-file-metadata/cache_service.hpp>

namespace desktop {

// What a changed-file listing shows beside a file whose render metadata names its actor.
struct ActorLabelInfo {
  std::optional<std::string> actor_label;
  std::optional<std::string> object_class;
  friend bool operator==(const ActorLabelInfo&, const ActorLabelInfo&) = default;
};

// For each given text that is a content key with cached metadata: the metadata's string
// "actor_label" and "object_class" (either may be absent), under the text as given. Absent
// texts and texts that are no content keys are passed over. One query for the whole list; a
// failed query gives the empty map.
std::unordered_map<std::string, ActorLabelInfo> actor_labels_for_keys(
    qm2::file_metadata::CacheService& cache, const std::vector<std::optional<std::string>>& keys);

}  // namespace desktop
