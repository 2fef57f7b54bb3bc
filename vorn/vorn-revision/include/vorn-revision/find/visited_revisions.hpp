#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <unordered_set>

#include "vorn-error-set/address.hpp"
#include "vorn-error-set/address_text.hpp"

namespace vorn::revision {

// Hashes a signature by its first bytes: signatures are already uniformly distributed.
struct SignatureKey {
  std::size_t operator()(const error_set::Hash& h) const noexcept {
    std::size_t v;
    std::memcpy(&v, h.bytes.data(), sizeof v);
    return v;
  }
};

// The revisions one history walk has read. Stored parent links come from disk and from
// peers: a damaged or hostile chain that leads back to a revision already read would keep
// the walk going for ever, so every walk asks before it reads a revision.
class VisitedRevisions {
 public:
  // True the first time `signature` is seen.
  bool first_visit(const error_set::Hash& signature) { return seen_.insert(signature).second; }

 private:
  std::unordered_set<error_set::Hash, SignatureKey> seen_;
};

// The message of a walk that met a revision a second time.
inline std::string history_loop_message(const error_set::Hash& signature) {
  return "revision history loops back to " + error_set::hash_to_text(signature);
}

}  // namespace vorn::revision
