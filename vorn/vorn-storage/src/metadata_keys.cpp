/*
 * Derives metadata keys by hashing a common namespace prefix, then the parts that identify the
 * entry, with BLAKE3.
 */
#include "vorn-storage/metadata_keys.hpp"

#include "facilities/codec/blake3.hpp"

namespace vorn::storage {

namespace {
constexpr std::string_view kNamespace = "hvc";
Hash finish(const facilities::codec::Blake3Hasher& h) {
  Hash out;
  out.bytes = h.finalize();
  return out;
}
}  // namespace

Hash file_mtime_key(const Context& id, std::span<const std::uint8_t> name) {
  facilities::codec::Blake3Hasher h;
  // The label sets these keys apart from other kinds, and the variable-length name goes last so
  // that no later part can run into it.
  h.update(kNamespace).update("file-mtime").update(id.bytes).update(name);
  return finish(h);
}

Hash merge_dirty_tracking_key() {
  facilities::codec::Blake3Hasher h;
  h.update(kNamespace).update("merge-dirty-tracking");
  return finish(h);
}

Hash derive_metadata_key(std::span<const std::uint8_t> first,
                         std::span<const std::uint8_t> second) {
  facilities::codec::Blake3Hasher h;
  h.update(kNamespace).update(first).update(second);
  return finish(h);
}

}  // namespace vorn::storage
