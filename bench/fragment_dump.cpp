// Prints the fragments the engine cuts a file into: one line per fragment with its offset,
// its length and its address, then the address of the file's fragment list. For checking
// cut points against other chunkers by hand.
//
//   fragment_dump [--fixed N] [--context HEX32] FILE
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vorn-error-set/address_text.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-io/io_file.hpp"
#include "vorn-storage/chunker.hpp"
#include "vorn-storage/fragment_engine.hpp"
#include "vorn-storage/hash.hpp"

namespace storage = vorn::storage;

// Exit codes: 2 for a missing path or a bad context, 1 when opening, cutting or building the list
// fails, 0 otherwise.
int main(int argc, char** argv) {
  std::uint64_t fixed = 0;
  storage::Context context;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--fixed") == 0 && i + 1 < argc) {
      // strtoull gives 0 for text without leading digits, the same value as when --fixed is
      // absent.
      fixed = std::strtoull(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--context") == 0 && i + 1 < argc) {
      auto c = vorn::error_set::parse_context_hex(argv[++i]);
      if (!c) {
        std::fprintf(stderr, "fragment_dump: bad context: %s\n", c.error().to_string().c_str());
        return 2;
      }
      context = *c;
    } else {
      // With several paths the last one wins.
      path = argv[i];
    }
  }
  if (path == nullptr) {
    std::fprintf(stderr, "usage: fragment_dump [--fixed N] [--context HEX32] FILE\n");
    return 2;
  }
  auto meta = vorn::io::io_file_metadata(path);
  auto file = vorn::io::io_open_file(path, vorn::io::IoOpenOptions::read_only());
  if (!meta || !file) {
    std::fprintf(stderr, "fragment_dump: cannot open %s\n", path);
    return 1;
  }
  const std::uint64_t length = meta->len;
  storage::Chunker chunker =
      storage::Chunker::create(*file, length, storage::ChunkerKind::from_option(fixed));
  std::string list;
  for (;;) {
    // The result has two layers: the outer one is false on an error, the inner one is false at the
    // end of the file. The error must be tested first, as *next is valid only on success.
    auto next = chunker.next_chunk();
    if (!next) {
      std::fprintf(stderr, "fragment_dump: %s\n", next.error().to_string().c_str());
      return 1;
    }
    if (!*next) break;
    // The hash covers the fragment's bytes alone; the context stands beside it in the address.
    const storage::Address address{storage::content_hash((*next)->bytes.span()), context};
    std::printf("%llu %zu %s\n", static_cast<unsigned long long>((*next)->offset),
                (*next)->bytes.size(), vorn::error_set::address_to_text(address).c_str());
    // The list grows by one fixed-size entry per fragment, and its old length gives the index:
    // before the third fragment, at is 2 * kListEntrySize, so the index is 2. data() is taken
    // after resize() because growing can move the buffer.
    const std::size_t at = list.size();
    list.resize(at + storage::kListEntrySize);
    storage::write_list_entry(reinterpret_cast<std::uint8_t*>(list.data()),
                              at / storage::kListEntrySize, address.hash, (*next)->offset);
  }
  if (length == 0) {
    // Empty content is the all-zero address; it has no fragments.
    std::printf("list %s\n",
                vorn::error_set::address_to_text(storage::Address{{}, context}).c_str());
    return 0;
  }
  storage::WriteRequest request;
  // The list gets the same context as the fragments, so the last line and the fragment lines are
  // addresses within one context.
  request.context = context;
  request.address_only = true;
  auto root =
      storage::store_fragment_list(storage::IoBytes::copy_of(list), length, request, std::nullopt);
  if (!root) {
    std::fprintf(stderr, "fragment_dump: %s\n", root.error().to_string().c_str());
    return 1;
  }
  std::printf("list %s\n", vorn::error_set::address_to_text(root->address).c_str());
  return 0;
}
