#include "desktop/actor_labels.hpp"

#include <qm2-vcs/arena_tree.hpp>

namespace desktop {

std::unordered_map<std::string, ActorLabelInfo> actor_labels_for_keys(
    qm2::file_metadata::CacheService& cache, const std::vector<std::optional<std::string>>& keys) {
  std::vector<std::pair<std::string, qm2::core::ContentRef>> parsed;
  std::vector<qm2::core::ContentRef> refs;
  for (const auto& text : keys) {
    if (!text) continue;
    if (auto ref = qm2::core::ContentRef::parse(*text)) {
      parsed.emplace_back(*text, *ref);
      refs.push_back(*ref);
    }
  }
  std::unordered_map<std::string, ActorLabelInfo> out;
  if (refs.empty()) return out;
  auto found = cache.metadata_batch(refs);
  if (!found) return out;
  for (const auto& [text, ref] : parsed) {
    auto it = found->find(ref);
    if (it == found->end()) continue;
    const auto labels = qm2::vcs::labels_from_metadata(it->second);
    out.insert_or_assign(text, ActorLabelInfo{labels.display_name, labels.object_class});
  }
  return out;
}

}  // namespace desktop
