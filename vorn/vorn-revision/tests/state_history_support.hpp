#pragma once

#include <string>
#include <vector>

#include "revision_fakes/fake_revision_service.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/state/state_data.hpp"
#include "vorn-storage/hash.hpp"

namespace vorn::revision::test {

// One revision of a made-up history: its record and signature.
struct Revision {
  StateData data;
  error_set::Hash signature;
  std::string bytes() const { return std::string(data.bytes.begin(), data.bytes.end()); }
};

// Revisions numbered from `first_number` down, each the parent of the one before, the last
// one's parent `root_parent`; newest first. `salt` makes two histories differ.
inline std::vector<Revision> make_history(std::size_t n, std::uint64_t first_number,
                                          const error_set::Hash& root_parent = {},
                                          std::uint8_t salt = 0) {
  std::vector<Revision> out(n);
  error_set::Hash parent = root_parent;
  for (std::size_t k = n; k-- > 0;) {
    Revision& r = out[k];
    store_u32(&r.data.bytes[0], StateData::kMagic);
    store_u32(&r.data.bytes[4], StateData::kVersion);
    r.data.set_revision_number(first_number - k);
    r.data.set_hash_at(StateData::kParentAt, parent);
    r.data.bytes[300] = salt;
    r.data.bytes[301] = static_cast<std::uint8_t>(k);
    r.signature = storage::content_hash(r.data.bytes);
    parent = r.signature;
  }
  return out;
}

inline void store_locally(const Repository& repository, const std::vector<Revision>& revisions) {
  for (const auto& r : revisions) {
    auto a = write_immutable_content(repository, r.data.bytes, 0x101);
    EXPECT_TRUE(a && a->hash == r.signature);
  }
}

inline void serve_remotely(revision_fakes::FakeRevisionService& service,
                           const std::vector<Revision>& revisions) {
  for (const auto& r : revisions) {
    service.add_revision(r.signature, r.bytes(), r.data.parent(), r.data.revision_number());
  }
}

}  // namespace vorn::revision::test
