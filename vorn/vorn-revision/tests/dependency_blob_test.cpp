/*
 * Parses dependency blobs packed by a Python script and compares the entries, or the exact error
 * text, with a table. The same blobs are then cut at each length, and one of them is damaged at
 * random, to show that parsing stays inside its input. The last test puts a blob into a file's
 * metadata, inline or as an address into the immutable store, and loads it back through the state.
 * All three tests start from python_blobs, so they need /usr/bin/python3 on the machine.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "facilities/process/run.hpp"
#include "state_repository.hpp"
#include "vorn-revision/dependency/dependency_blob.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/metadata/commit_metadata.hpp"
#include "vorn-revision/metadata/metadata_blob.hpp"
#include "vorn-revision/state/file_metadata_block.hpp"

namespace vorn::revision {
namespace {

namespace proc = facilities::process;
using Bytes = std::vector<std::uint8_t>;

// Blobs packed by an outside writer, one "name hex" line each. The writer follows the stored
// layout independently of our parser: header, entries, tags with a pad byte after odd ones.
std::map<std::string, Bytes> python_blobs() {
  // The raw literal passes the backslashes to Python unchanged. A blob has a 16-byte little-endian
  // header, an entry 8 bytes before its tags, and a tag a 2-byte length before its text. The blob
  // "three" is thus 16 bytes, then 8 + 6 + 6 for node 7, 8 for node 0 and 8 + 4 for node 513, 56
  // in all. The optional arguments let a case lie about one field while the rest stays well
  // formed.
  constexpr const char* kWriter = R"(
import struct, sys
def tag(t, pad=b'\xee'):
    out = struct.pack('<H', len(t)) + t
    return out + (pad if len(t) % 2 else b'')
def entry(node, tags, reserved=0):
    return struct.pack('<IHH', node, len(tags), reserved) + b''.join(tag(t) for t in tags)
def blob(entries, count=None, magic=0x66646570, version=1, reserved=0, tail=b''):
    count = len(entries) if count is None else count
    return struct.pack('<IIII', magic, version, count, reserved) + b''.join(entries) + tail
cases = {
  'empty': blob([]),
  'empty_claims_one': blob([], count=1),
  'three': blob([entry(7, [b'art', b'lod']), entry(0, []), entry(513, [b'x'])]),
  'duplicates': blob([entry(9, [b'a']), entry(9, [b'a'])]),
  'empty_tag': blob([entry(3, [b'', b'ok'])]),
  'unicode_tag': blob([entry(4, ['t\u00e9xture'.encode()])]),
  'reserved_and_tail': blob([entry(5, [b'abc'], reserved=0xffff)], reserved=0xdeadbeef,
                            tail=b'\x01\x02\x03'),
  'even_tag_at_end': blob([entry(1, [b'ab'])]),
  'short': blob([])[:15],
  'reversed_magic': struct.pack('>I', 0x66646570) + blob([])[4:],
  'version_2': blob([], version=2),
  'count_past_bytes': blob([entry(1, [])], count=2),
  'count_huge': blob([], count=0xffffffff),
  'truncated_entry': blob([entry(1, [b'abcdefgh'])], count=2),
  'tag_count_past_bytes': blob([struct.pack('<IHH', 1, 3, 0) + tag(b'ab')]),
  'tag_count_huge': blob([struct.pack('<IHH', 1, 0xffff, 0) + b'\x00' * 8]),
  'truncated_tag': blob([struct.pack('<IHH', 1, 2, 0) + tag(b'ab') + b'\x01']),
  'truncated_tag_data': blob([struct.pack('<IHH', 1, 1, 0) + struct.pack('<H', 9) + b'abc']),
  'bad_utf8': blob([entry(1, [b'\xc3\x28'])]),
  'surrogate': blob([entry(1, [b'\xed\xa0\x80\x41'])]),
  'odd_tag_at_end': blob([entry(1, [b'abc'])])[:-1],
}
for name, data in cases.items():
    sys.stdout.write(name + ' ' + data.hex() + '\n')
)";
  proc::Command py("/usr/bin/python3");
  py.arg("-c").arg(kWriter);
  auto out = proc::run(py);
  // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
  // returns a map. If Python did not run, the callers get an empty map.
  EXPECT_TRUE(out.has_value() && out->status.success()) << (out ? out->err : "");
  std::map<std::string, Bytes> blobs;
  if (!out) return blobs;
  std::istringstream lines(out->out);
  std::string name, hex;
  while (lines >> name) {
    // A read that meets the end of the output leaves the string as it was, so without this the
    // previous case's bytes would be taken again.
    hex.clear();
    // An empty blob would leave its hex field out; none of the cases is empty.
    lines >> hex;
    Bytes b;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      b.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    blobs[name] = std::move(b);
  }
  return blobs;
}

// Writes entries in the form the tables use, such as "7[art,lod] 0[]". An empty tag shows only
// through its comma, so the tags "" and "ok" of node 3 give "3[,ok]".
std::string describe(const std::vector<DependencyEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty()) out += " ";
    out += std::to_string(e.node) + "[";
    for (std::size_t i = 0; i < e.tags.size(); ++i) out += (i ? "," : "") + e.tags[i];
    out += "]";
  }
  return out;
}

TEST(DependencyBlob, ParsesBlobsWrittenElsewhereAndNamesEveryFault) {
  const auto blobs = python_blobs();
  struct Case {
    std::string name;
    std::string want;  // the entries, or "error: <text>"
  };
  // The count checks compare against the smallest possible size, 8 bytes an entry and 2 a tag.
  // "count_past_bytes" claims two entries in 8 bytes and is refused at once, while
  // "truncated_entry" has 18 bytes for two, passes that check and fails when the second entry is
  // read. Likewise "tag_count_past_bytes" claims three tags in 4 bytes, but "truncated_tag" claims
  // two in 5 and fails at the second length. Reserved fields and bytes after the last entry are
  // ignored.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"empty_claims_one", "error: dependency blob entry_count exceeds what buffer can hold"},
      {"three", "7[art,lod] 0[] 513[x]"},
      {"duplicates", "9[a] 9[a]"},
      {"empty_tag", "3[,ok]"},
      {"unicode_tag", "4[t\xc3\xa9xture]"},
      {"reserved_and_tail", "5[abc]"},
      {"even_tag_at_end", "1[ab]"},
      {"short", "error: dependency blob too short"},
      {"reversed_magic", "error: dependency blob bad magic"},
      {"version_2", "error: dependency blob unsupported version"},
      {"count_past_bytes", "error: dependency blob entry_count exceeds what buffer can hold"},
      {"count_huge", "error: dependency blob entry_count exceeds what buffer can hold"},
      {"truncated_entry", "error: dependency blob truncated entry"},
      {"tag_count_past_bytes", "error: dependency blob tag_count exceeds remaining buffer"},
      {"tag_count_huge", "error: dependency blob tag_count exceeds remaining buffer"},
      {"truncated_tag", "error: dependency blob truncated tag"},
      {"truncated_tag_data", "error: dependency blob truncated tag data"},
      {"bad_utf8", "error: dependency blob invalid UTF-8 in tag"},
      {"surrogate", "error: dependency blob invalid UTF-8 in tag"},
      {"odd_tag_at_end", "error: dependency blob truncated tag padding"},
  };
  // Equal sizes together with the lookup by name below mean that a case added to the script but
  // not to this table fails the test.
  ASSERT_EQ(blobs.size(), cases.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(blobs.contains(c.name));
    auto parsed = read_dependency_blob(blobs.at(c.name));
    const std::string got = parsed ? describe(*parsed) : "error: " + parsed.error().to_string();
    EXPECT_EQ(got, c.want);
  }
}

// Random and cut blobs: the parser must never read outside its input (this loop runs under
// AddressSanitizer with the rest of the suite) and a success must account for its bytes.
TEST(DependencyBlob, RandomAndCutBlobsNeverReadOutsideTheirBytes) {
  const auto blobs = python_blobs();
  // The fixed seed gives the same blobs on each run, so a failure can be repeated.
  std::mt19937 rng(0x5eed);
  auto parse_copy = [](const Bytes& b) {
    // A heap copy of exactly the input's size, so any overread leaves the allocation.
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[b.size() ? b.size() : 1]);
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!b.empty()) std::memcpy(exact.get(), b.data(), b.size());
    return read_dependency_blob(std::span<const std::uint8_t>(exact.get(), b.size()));
  };
  for (const auto& [name, blob] : blobs) {
    // The range includes the full length, so the uncut blob is parsed as well.
    for (std::size_t cut = 0; cut <= blob.size(); ++cut) {
      Bytes prefix(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(cut));
      auto parsed = parse_copy(prefix);
      if (parsed) {
        // The fewest bytes the result can have come from: header, entry heads, tag lengths and tag
        // text. Pad bytes are left out, so this is a lower bound; for the whole "three" it is 16 +
        // 24 + 13 = 53 against 56 real bytes.
        std::size_t least = 16;
        for (const auto& e : *parsed) {
          least += 8;
          for (const auto& t : e.tags) least += 2 + t.size();
        }
        EXPECT_LE(least, cut) << name;
      }
    }
  }
  const Bytes& seed = blobs.at("three");
  for (int round = 0; round < 20000; ++round) {
    Bytes b = seed;
    // One to six bytes are overwritten; the same byte may be hit twice or get its old value back.
    const int flips = 1 + static_cast<int>(rng() % 6);
    for (int f = 0; f < flips; ++f) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
    // The new length runs from 0 to the current size, so the empty input occurs too.
    if (rng() % 3 == 0) b.resize(rng() % (b.size() + 1));
    // Here a valid magic and version are put before random bytes, with a count of 0 to 11 and a
    // total size of 16 to 79. Such a blob gets past the first header checks, so the random bytes
    // are read as entries and tags.
    if (rng() % 4 == 0) {
      b.resize(16 + rng() % 64);
      for (std::size_t i = 16; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(rng());
      const std::uint32_t magic = kDependencyBlobMagic, version = 1, count = rng() % 12;
      std::memcpy(b.data(), &magic, 4);
      std::memcpy(b.data() + 4, &version, 4);
      std::memcpy(b.data() + 8, &count, 4);
    }
    auto parsed = parse_copy(b);
    if (parsed) {
      for (const auto& e : *parsed)
        for (const auto& t : e.tags) EXPECT_LE(t.size(), b.size());
    }
  }
}

// The contexts an error gathered on its way, oldest first, joined by " / ".
template <class E>
std::string contexts_of(const E& error) {
  std::string out;
  for (const auto& l : error.trace().locations()) {
    if (l.context.view().empty()) continue;
    if (!out.empty()) out += " / ";
    out += l.context.view();
  }
  return out;
}

// Each case builds a fresh repository and state with one file, writes a metadata record for it,
// and puts the record's hash into the file's metadata block. load_file_dependencies then has to
// walk the same way back, from node to block to record to blob.
TEST(DependencyBlob, FileListIsFoundInlineOrByAddressThroughItsMetadata) {
  const auto blobs = python_blobs();
  const Bytes& three = blobs.at("three");
  struct Case {
    std::string what;
    std::optional<std::pair<std::uint32_t, Bytes>> value;  // code and value; none: no key
    bool no_metadata = false;
    bool address_of_three = false;
    std::string want;            // the entries, or the error's text
    std::string want_context{};  // the contexts of an error
  };
  // Code 255 carries the blob itself and code 1 an address of 48 bytes. An address of 47 bytes is
  // refused by its size, whereas 48 bytes of 7 are well formed but name nothing stored. That case
  // leaves the text empty because only its context is checked.
  const std::vector<Case> cases = {
      {"no metadata", std::nullopt, true, false, ""},
      {"no key", std::nullopt, false, false, ""},
      {"inline", std::pair{255u, three}, false, false, "7[art,lod] 0[] 513[x]"},
      {"inline fault", std::pair{255u, blobs.at("bad_utf8")}, false, false,
       "dependency blob invalid UTF-8 in tag"},
      {"by address", std::nullopt, false, true, "7[art,lod] 0[] 513[x]"},
      {"short address", std::pair{1u, Bytes(47, 1)}, false, false,
       "parsing dependency address: metadata type mismatch", "parsing dependency address"},
      {"missing address", std::pair{1u, Bytes(48, 7)}, false, false, "",
       "reading dependency blob from immutable store"},
      {"text value", std::pair{6u, Bytes{'a'}}, false, false,
       "unexpected metadata type for dependency key"},
      {"unknown code", std::pair{9u, Bytes{'a'}}, false, false,
       "reading dependency metadata key: unknown metadata value type",
       "reading dependency metadata key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto repository = test::memory_repository();
    auto state = new_empty_state();
    const std::uint32_t node = test::add_node(*state, *repository, 0, "model.fbx");
    if (!c.no_metadata) {
      MetadataBytes record;
      // This entry comes first in each record, so the lookup has to pass another key, and the "no
      // key" case still has a record to search.
      ASSERT_TRUE(metadata_set_text(record, "message", "m").has_value());
      if (c.address_of_three) {
        auto address = write_immutable_content(*repository, three, 0);
        ASSERT_TRUE(address.has_value());
        // An address is the 32-byte hash followed by the 16-byte context.
        Bytes a(48);
        std::memcpy(a.data(), address->hash.bytes.data(), 32);
        std::memcpy(a.data() + 32, address->context.bytes.data(), 16);
        ASSERT_TRUE(metadata_blob_set(record, "dependencies", a, 1).has_value());
      } else if (c.value) {
        // The type code goes in by hand: a stored record may hold codes the setter refuses.
        ASSERT_TRUE(metadata_blob_set(record, "dependencies", c.value->second, 255).has_value());
        const std::uint32_t code = c.value->first;
        // The entry is the last one: 12 bytes of head, then the 12-byte key and the value.
        const std::size_t at = record.size() - c.value->second.size() - 12 - 12;
        // The type code sits 8 bytes into the entry's head. With the one-byte value "a" the entry
        // is 12 + 12 + 1 = 25 bytes, so the code starts 17 bytes before the record's end.
        std::memcpy(&record[at + 8], &code, 4);
      }
      auto hash = write_metadata_blob(*repository, record);
      ASSERT_TRUE(hash.has_value());
      // A block covers 512 nodes: node 513, for example, would be entry 1 of block 1. The record's
      // hash fills the first 32 bytes of the entry.
      auto block = get_file_metadata_block(*state, *repository, node / 512);
      ASSERT_TRUE(block.has_value());
      {
        // The inner scope ends the write guard before the block is handed to the state, and the
        // block has to be marked dirty by then.
        auto guard = (*block)->write();
        std::memcpy(guard->image->entry(node % 512).data(), hash->bytes.data(), 32);
        guard->mark_dirty();
      }
      // The state keeps only changed blocks it was told of; the others it may drop.
      state_insert_block(*state, *block, node / 512);
    }
    auto deps = load_file_dependencies(*state, *repository, node);
    // Success is expected when no context is given and the text is empty or starts with a digit,
    // as describe's output does. "text value" has no context either, but its text starts with a
    // letter, so it goes on to the error checks.
    if (c.want_context.empty() && (c.want.empty() || std::isdigit(c.want[0]))) {
      ASSERT_TRUE(deps.has_value()) << deps.error().to_string();
      EXPECT_EQ(describe(*deps), c.want);
      continue;
    }
    ASSERT_FALSE(deps.has_value());
    if (!c.want.empty()) {
      EXPECT_EQ(deps.error().to_string(), c.want);
    }
    // The newest context names the step that failed.
    EXPECT_TRUE(contexts_of(deps.error()).ends_with(c.want_context)) << contexts_of(deps.error());
  }
}

}  // namespace
}  // namespace vorn::revision
