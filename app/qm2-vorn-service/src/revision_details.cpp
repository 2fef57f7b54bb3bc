#include "qm2-vorn-service/revision_details.hpp"

#include <mutex>
#include <unordered_map>

namespace qm2::vorn_service {

namespace {

struct DetailsCache {
  std::mutex mutex;
  std::unordered_map<std::string, RevisionDetails> details;
};

DetailsCache& details_cache() {
  // Made once on first use and never destroyed: tasks may still read it while the process ends.
  static DetailsCache* cache = new DetailsCache();
  return *cache;
}

}  // namespace

std::optional<RevisionDetails> cached_revision_details(const std::string& revision) {
  auto& cache = details_cache();
  std::lock_guard lock(cache.mutex);
  const auto it = cache.details.find(revision);
  if (it == cache.details.end()) return std::nullopt;
  return it->second;
}

void cache_revision_details(const std::string& revision, RevisionDetails details) {
  auto& cache = details_cache();
  std::lock_guard lock(cache.mutex);
  cache.details.insert_or_assign(revision, std::move(details));
}

void clear_revision_details_for_tests() {
  auto& cache = details_cache();
  std::lock_guard lock(cache.mutex);
  cache.details.clear();
}

}  // namespace qm2::vorn_service
