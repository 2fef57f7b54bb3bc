/*
 * Builds branch metadata blobs, checks them byte for byte against ones packed by python3, and then
 * follows them through storage and lookup. A blob goes into the immutable store, its hash goes
 * into the branch's "branch-metadata" record, and the lookups walk back from a name or id through
 * that record to the blob. Repositories live in memory, and a fake server stands behind a scripted
 * connection, so tests can set its records, make a call fail and count its BranchGet calls. Local,
 * remote or combined lookup is chosen through the execution context that with_options sets, not
 * through an argument.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "access_support.hpp"
#include "branch_support.hpp"
#include "facilities/process/run.hpp"
#include "facilities/text/hex.hpp"
#include "revision_fakes/fake_revision_service.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-error-set/call_timeout.hpp"
#include "vorn-revision/branch/branch_metadata.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/repository/repository_status.hpp"
#include "vorn-revision/repository_open.hpp"

namespace vorn::revision {
namespace {

namespace es = vorn::error_set;
namespace proc = facilities::process;
using facilities::text::hex_encode;
using revision_fakes::FakeRevisionService;
using test::hash_of;
using test::id_of;
using test::make_branch;
using test::memory_repository;
using testing_support::TempDir;

// Replaces the repository's connection slot in place, so server lookups made after this call reach
// `service`; until then a fresh memory repository has no remote. Tests keep their own shared
// pointer to the service to change its records and read its call counts.
void connect(Repository& r, std::shared_ptr<FakeRevisionService> service) {
  r.connection =
      ConnectionSlot::established(std::make_shared<test::ScriptedConnection>(std::move(service)));
}

// The blob as an outside program lays it out: python's struct, entries in the given order.
std::string python_blob(const std::string& entries_literal) {
  // `entries_literal` is pasted into the script as Python source, so it may hold any expression,
  // such as bytes([7]*16). The result is an 8-byte header of two little-endian words, then for
  // each entry 12 bytes of key length, value length and type, followed by key and value. One entry
  // ('name',6,b'x') therefore gives 8 + 12 + 4 + 1 = 25 bytes.
  proc::Command cmd("python3");
  cmd.arg("-c").arg(
      "import struct,sys\n"
      "entries=" +
      entries_literal +
      "\n"
      "out=struct.pack('<II',0x6d657461,1)\n"
      "for k,t,v in entries:\n"
      "  k=k.encode()\n"
      "  out+=struct.pack('<III',len(k),len(v),t)+k+v\n"
      "sys.stdout.buffer.write(out)\n");
  // A failed run is recorded with EXPECT because ASSERT cannot be used in a function that returns
  // a value. The empty string then goes back to the caller.
  auto out = proc::run(cmd, "");
  EXPECT_TRUE(out.has_value());
  return out ? out->out : "";
}

std::string as_text(const MetadataBytes& m) { return std::string(m.begin(), m.end()); }
MetadataBytes as_bytes(const std::string& s) { return MetadataBytes(s.begin(), s.end()); }

TEST(BranchMetadata, NewRecordsEqualTheLayoutAnOutsideProgramWrites) {
  MetadataBytes root;
  // With no branch points the blob has no "stack", "parent" or "branch-point" entry at all, rather
  // than empty ones.
  ASSERT_TRUE(
      populate_branch_metadata(root, id_of(0x11), "main", "release", "ann", 1700000000123, {})
          .has_value());
  // The comparison is on bytes, so the order of the entries counts as well as their values.
  // "created" is an 8-byte little-endian number and "protect" a single zero byte.
  EXPECT_EQ(as_text(root),
            python_blob("[('id',255,bytes([0x11]*16)),('name',6,b'main'),"
                        "('category',6,b'release'),('creator',6,b'ann'),"
                        "('created',5,struct.pack('<Q',1700000000123)),('protect',2,b'\\x00')]"));

  // Two points make a stack of 2 * 48 = 96 bytes. Within each entry the 32-byte hash comes first
  // and the 16-byte id second, the reverse of the order in these initializers.
  const BranchParent points[] = {{id_of(0x21), hash_of(0x31)}, {id_of(0x22), hash_of(0x32)}};
  MetadataBytes child;
  ASSERT_TRUE(
      populate_branch_metadata(child, id_of(0x12), "Feature Ω", "", "bo", 5, points).has_value());
  // An empty category is still written, as an entry with a zero-length value. "parent" and
  // "branch-point" repeat the first point only (0x21 and 0x31); the second is found in "stack"
  // alone.
  EXPECT_EQ(as_text(child),
            python_blob("[('id',255,bytes([0x12]*16)),('name',6,'Feature Ω'.encode()),"
                        "('category',6,b''),('creator',6,b'bo'),('created',5,struct.pack('<Q',5)),"
                        "('protect',2,b'\\x00'),"
                        "('stack',255,bytes([0x31]*32+[0x21]*16+[0x32]*32+[0x22]*16)),"
                        "('parent',3,bytes([0x21]*16)),('branch-point',4,bytes([0x31]*32))]"));
}

// A present "stack" is the ancestry even when it holds no whole entry; "parent" with
// "branch-point" stand in only when there is no "stack" at all. The branch info the push walk
// follows says the same.
TEST(BranchMetadata, PresentStackIsTheAncestryEvenWhenItHoldsNoEntry) {
  auto r = memory_repository();
  const RepositoryId b = id_of(6);
  // branch_info_from_metadata fails for a branch with neither a head nor a metadata record, so a
  // head is needed before any case can reach the decoding.
  ASSERT_TRUE(write_branch_head(*r, b, {}, hash_of(0x66), false).has_value());
  struct Case {
    const char* name;
    // No value leaves the key out, while 0 writes the key with an empty value. The two must not be
    // merged: the first lets "parent" stand in and the second does not.
    std::optional<std::size_t> stack_bytes;
    bool parent;
    bool point;
    std::size_t entries;
    // Compared only when `entries` is not zero. A "parent" without "branch-point" still makes one
    // entry, with a zero point, whereas "branch-point" without "parent" makes none.
    es::Hash first_point;
  };
  // A stack entry takes 48 bytes and a trailing part of one is ignored: 100 bytes hold two entries
  // with 4 left over, while 40 and 47 bytes hold none. In those short cases the result stays empty
  // although "parent" is set.
  const Case cases[] = {
      {"stack of 100 bytes", 100, true, true, 2, hash_of(0x31)},
      {"stack of 40 bytes", 40, true, true, 0, {}},
      {"empty stack", 0, true, true, 0, {}},
      {"stack of 47 bytes", 47, true, false, 0, {}},
      {"no stack", std::nullopt, true, true, 1, hash_of(0x41)},
      {"no stack, no branch point", std::nullopt, true, false, 1, {}},
      {"no stack, no parent", std::nullopt, false, true, 0, {}},
  };
  for (const auto& c : cases) {
    MetadataBytes m;
    if (c.stack_bytes) {
      // The fill makes each hash equal hash_of(0x31); the loop then overwrites the id part of each
      // whole entry. For 100 bytes it writes at 32 and 80 and stops at 128; for 40 bytes it writes
      // nothing, since 32 + 16 is already past the end.
      std::vector<std::uint8_t> stack(*c.stack_bytes, 0x31);
      for (std::size_t i = 32; i + 16 <= stack.size(); i += 48)
        std::fill_n(stack.begin() + static_cast<std::ptrdiff_t>(i), 16, 0x21);
      ASSERT_TRUE(metadata_blob_set(m, "stack", stack, 255).has_value());
    }
    if (c.parent) {
      const auto parent = id_of(0x51);
      ASSERT_TRUE(metadata_blob_set(m, "parent", parent, 3).has_value());
    }
    if (c.point) {
      const auto point = hash_of(0x41);
      ASSERT_TRUE(metadata_blob_set(m, "branch-point", point.bytes, 4).has_value());
    }
    const auto parents = read_branch_parent(m);
    // ASSERT, not EXPECT, because the checks further down index the first element and must not run
    // on a list of the wrong size.
    ASSERT_EQ(parents.size(), c.entries) << c.name;
    // The push walk reads the branch's ancestry through its info: the same.
    auto info = branch_info_from_metadata(*r, b, m);
    ASSERT_TRUE(info) << c.name;
    ASSERT_EQ(info->stack.size(), c.entries) << c.name;
    if (c.entries == 0) continue;
    EXPECT_EQ(parents[0].point, c.first_point) << c.name;
    // The id tells which source was used: 0x21 was written only into the stack and 0x51 only into
    // "parent".
    EXPECT_EQ(parents[0].branch, c.stack_bytes ? id_of(0x21) : id_of(0x51)) << c.name;
    EXPECT_EQ(info->stack[0].point, parents[0].point) << c.name;
    EXPECT_EQ(info->stack[0].branch, parents[0].branch) << c.name;
  }
}

// patch_branch_metadata edits the blob in place and returns whether it changed anything. A field
// counts as present only if it can be read in its expected type, and its defaults are category,
// creator and creation time in that order.
TEST(BranchMetadata, PatchFillsOnlyWhatCannotBeRead) {
  MetadataBytes full;
  ASSERT_TRUE(populate_branch_metadata(full, id_of(1), "a", "c", "d", 9, {}).has_value());
  const MetadataBytes before = full;
  // All three defaults differ from what the blob holds, so an overwrite would show up both in the
  // flag and in the bytes.
  auto same = patch_branch_metadata(full, "x", "y", 10);
  ASSERT_TRUE(same.has_value());
  EXPECT_FALSE(*same);
  EXPECT_EQ(full, before);

  // A "created" holding text is replaced; missing texts are set; present ones stay.
  MetadataBytes old;
  // This record lacks "category" and has a "created" that is not a number. After the patch the
  // category comes from the first default and the time becomes 77, while "kim" stays and the
  // default creator goes unused.
  ASSERT_TRUE(metadata_set_text(old, "name", "legacy").has_value());
  ASSERT_TRUE(metadata_set_text(old, "creator", "kim").has_value());
  ASSERT_TRUE(metadata_set_text(old, "created", "yesterday").has_value());
  auto changed = patch_branch_metadata(old, "personal", "ignored", 77);
  ASSERT_TRUE(changed.has_value());
  EXPECT_TRUE(*changed);
  EXPECT_EQ(*metadata_get_text(old, "category"), "personal");
  EXPECT_EQ(*metadata_get_text(old, "creator"), "kim");
  EXPECT_EQ(*metadata_get_u64(old, "created"), 77u);
  EXPECT_EQ(read_branch_created(old), 77u);
}

// serialize_branch_metadata does two writes: the blob into the immutable store, then its hash into
// the branch's "branch-metadata" record. Each can be refused separately, which the cases below
// show.
TEST(BranchMetadata, SerializeAndReadBack) {
  auto r = memory_repository();
  MetadataBytes m;
  ASSERT_TRUE(populate_branch_metadata(m, id_of(2), "main", "", "ann", 1, {}).has_value());
  auto hash = serialize_branch_metadata(*r, id_of(2), m);
  ASSERT_TRUE(hash.has_value()) << hash.error().to_string();
  // The same blob is reached by two routes, by hash through read_branch_metadata and by branch id
  // through get_branch_metadata, which has to go through the record.
  EXPECT_EQ(*load_branch_value(*r, "branch-metadata", id_of(2)), *hash);
  EXPECT_EQ(*read_branch_metadata(*r, *hash), m);
  EXPECT_EQ(*get_branch_metadata(*r, id_of(2)), m);

  // The empty blob: zero hash, so no record.
  auto empty = serialize_branch_metadata(*r, id_of(3), {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, es::Hash{});
  EXPECT_EQ(load_branch_value(*r, "branch-metadata", id_of(3)).error().kind(),
            es::Kind::BranchNotFound);

  // Above 1 MiB: refused, nothing stored.
  MetadataBytes big;
  // Each value alone stays under the limit, but together they do not: 8 + 2 * (12 + 1 + 600000) =
  // 1200026 bytes against 1048576. The limit is therefore on the whole blob, not on a single
  // value.
  ASSERT_TRUE(metadata_set_text(big, "a", std::string(600000, 'x')).has_value());
  ASSERT_TRUE(metadata_set_text(big, "b", std::string(600000, 'y')).has_value());
  auto refused = serialize_branch_metadata(*r, id_of(4), big);
  ASSERT_FALSE(refused.has_value());
  const std::string debug = refused.error().debug_string();
  EXPECT_NE(debug.find("metadata size " + std::to_string(big.size()) +
                       " exceeds 1048576 byte limit; store large values as separate blobs and "
                       "reference them via hash"),
            std::string::npos)
      << debug;
  EXPECT_NE(debug.find("Failed to serialize branch metadata"), std::string::npos);
  EXPECT_FALSE(branch_metadata_exists(*r, id_of(4)));

  // Written, but the record cannot be stored without write access.
  auto read_only = std::make_shared<Repository>(*r);
  // Only the copy loses its token; `r` itself can still write.
  read_only->write_token.reset();
  auto no_access = serialize_branch_metadata(*read_only, id_of(5), m);
  ASSERT_FALSE(no_access.has_value());
  EXPECT_EQ(no_access.error().kind(), es::Kind::WriteRequired);
}

// Unlike the lenient field decoding, read_branch_metadata rejects a blob whose structure is
// broken. The error keeps the specific cause and adds one common context, and both are looked up
// in the debug string.
TEST(BranchMetadata, ReadRefusesMissingAndMalformedBlobs) {
  auto r = memory_repository();
  // Writes the bytes straight into the immutable store, without serialize_branch_metadata, so a
  // malformed blob gets a valid address. The read then fails on the content and not on a missing
  // object.
  auto stored = [&](const std::string& bytes) {
    auto a = write_immutable_content(
        *r, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, 0);
    EXPECT_TRUE(a.has_value());
    return a ? a->hash : es::Hash{};
  };
  // The cases are cut from these 25 bytes: 0 to 3 are the magic, 4 to 7 the version, and the entry
  // starts at 8. The version text is built with an explicit length because it contains zero bytes,
  // which would otherwise end the string. Dropping the last byte leaves an entry that claims one
  // byte of value and has none.
  const std::string valid = python_blob("[('name',6,b'x')]");
  struct Case {
    std::string name;
    es::Hash hash;
    std::string text;
  } cases[] = {
      {"missing", hash_of(0x5A), "reading metadata"},
      {"short", stored("meta"), "bad metadata header"},
      {"wrong magic", stored("XXXX" + valid.substr(4)), "bad metadata header"},
      {"version 2", stored(valid.substr(0, 4) + std::string("\x02\0\0\0", 4) + valid.substr(8)),
       "bad metadata header"},
      {"cut entry", stored(valid.substr(0, valid.size() - 1)), "metadata entry"},
  };
  for (auto& c : cases) {
    auto read = read_branch_metadata(*r, c.hash);
    ASSERT_FALSE(read.has_value()) << c.name;
    const std::string debug = read.error().debug_string();
    EXPECT_NE(debug.find(c.text), std::string::npos) << c.name << ": " << debug;
    EXPECT_NE(debug.find("Failed to deserialize branch metadata"), std::string::npos) << c.name;
  }
}

// A field that cannot be decoded leaves its default in the info instead of failing the whole call.
// The call fails only when the branch itself is unknown, as the last check shows.
TEST(BranchMetadata, InfoDecodesLeniently) {
  auto r = memory_repository();
  const RepositoryId b = id_of(6);
  ASSERT_TRUE(write_branch_head(*r, b, {}, hash_of(0x66), false).has_value());
  // A 4-byte "created" is too short for its 8-byte number and reads as 0. An entry of unknown type
  // is passed over even though its key is known, and of the two valid categories the later one,
  // "two", is kept. An invalid UTF-8 byte becomes the replacement character U+FFFD.
  struct Case {
    const char* name;
    std::string entries;
    std::uint64_t created;
    std::size_t stack;
    std::string category;
  } cases[] = {
      {"created of 4 bytes", "[('created',5,b'\\x01\\x02\\x03\\x04')]", 0, 0, ""},
      {"stack of 100 bytes", "[('stack',255,bytes(range(100)))]", 0, 2, ""},
      {"parent without stack", "[('parent',3,bytes([7]*16)),('branch-point',4,bytes([8]*32))]", 0,
       1, ""},
      {"unknown type skipped, later key wins",
       "[('category',9,b'no'),('category',6,b'one'),('category',6,b'two'),"
       "('created',5,struct.pack('<Q',42))]",
       42, 0, "two"},
      {"bad UTF-8 replaced", "[('category',6,b'a\\xffb')]", 0, 0,
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const auto& c : cases) {
    auto info = branch_info_from_metadata(*r, b, as_bytes(python_blob(c.entries)));
    ASSERT_TRUE(info.has_value()) << c.name;
    // The head comes from the branch's own record, since the blob carries none.
    EXPECT_EQ(info->head, hash_of(0x66)) << c.name;
    EXPECT_EQ(info->created, c.created) << c.name;
    EXPECT_EQ(info->stack.size(), c.stack) << c.name;
    EXPECT_EQ(info->category, c.category) << c.name;
  }
  auto one = branch_info_from_metadata(*r, b, as_bytes(python_blob(cases[2].entries)));
  EXPECT_EQ(one->stack[0].branch, id_of(7));
  EXPECT_EQ(one->stack[0].point, hash_of(8));
  auto two = branch_info_from_metadata(*r, b, as_bytes(python_blob(cases[1].entries)));
  // The stack bytes are 0 to 99, so each value equals its offset: the second entry starts at 48
  // with its hash, and its id follows at 48 + 32 = 80.
  EXPECT_EQ(two->stack[1].point.bytes[0], 48);
  EXPECT_EQ(two->stack[1].branch[0], 80);
  // A branch without head and metadata: its error, nothing decoded.
  auto none = branch_info_from_metadata(*r, id_of(9), as_bytes(python_blob(cases[0].entries)));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(), "branch not found: " + hex_encode(id_of(9)));
}

// Random and cut blobs never read outside their bytes, however large the lengths they claim.
TEST(BranchMetadata, RandomAndCutBlobsAreReadWithinTheirBytes) {
  auto r = memory_repository();
  // With a head on record the branch is known, so the info call below has to succeed for any blob
  // at all.
  ASSERT_TRUE(write_branch_head(*r, id_of(1), {}, hash_of(1), false).has_value());
  MetadataBytes valid;
  const BranchParent points[] = {{id_of(0x21), hash_of(0x31)}};
  ASSERT_TRUE(populate_branch_metadata(valid, id_of(1), "name", "cat", "who", 3, points));
  // Most of these calls only have to return, and their results are dropped on purpose, because a
  // damaged blob may or may not decode. Only the branch info has a fixed outcome.
  auto exercise = [&](const MetadataBytes& blob) {
    BranchMetadataFields f;
    read_branch_metadata_fields(blob, f);
    (void)list_metadata_entries(blob);
    (void)validate_metadata_record(blob);
    (void)metadata_get_text(blob, "name");
    (void)read_branch_parent(blob);
    (void)read_branch_created(blob);
    // Patching rewrites its argument, so it gets a copy and the info call after it still sees the
    // damaged bytes.
    MetadataBytes copy = blob;
    (void)patch_branch_metadata(copy, "c", "d", 1);
    auto info = branch_info_from_metadata(*r, id_of(1), blob);
    EXPECT_TRUE(info.has_value());
  };
  // The upper bound is included, so the range runs from an empty blob to the whole valid one.
  for (std::size_t cut = 0; cut <= valid.size(); ++cut)
    exercise(MetadataBytes(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(cut)));
  // A fixed seed makes a failing round repeatable.
  std::mt19937 rng(27);
  for (int round = 0; round < 400; ++round) {
    MetadataBytes blob = valid;
    // Lengths near the 32-bit limit in the first entry, or random bytes anywhere.
    if (round % 4 == 0) {
      // Gives a value from 0xFFFFFFF0 to 0xFFFFFFFF. A bounds check that adds in 32 bits would
      // wrap on it: 12 + 0xFFFFFFF8 is 4, which looks like a small length.
      const std::uint32_t huge = 0xFFFFFFFFu - static_cast<std::uint32_t>(rng() % 16);
      // The first entry starts at byte 8, so this overwrites either its key length (8 to 11) or
      // its value length (12 to 15).
      std::memcpy(blob.data() + 8 + 4 * (rng() % 2), &huge, 4);
    } else {
      const std::size_t flips = 1 + rng() % 8;
      for (std::size_t i = 0; i < flips; ++i) blob[rng() % blob.size()] = rng() & 0xFF;
    }
    exercise(blob);
    // The + 1 lets the blob keep its full length and also keeps the divisor above zero. The resize
    // never grows the blob.
    blob.resize(rng() % (blob.size() + 1));
    exercise(blob);
  }
}

// fetch_remote_branch_info asks the server once for one id and does not look at local records. It
// can be given a connection, or a repository whose connection it uses.
TEST(RemoteBranchInfo, TheServersRecordOrItsFailure) {
  auto service = std::make_shared<FakeRevisionService>();
  test::ScriptedConnection connection(service);
  const RepositoryId repository = id_of(0xA0), b = id_of(0xB1);
  // Zero hashes are still a record: the branch exists on the server without a head or metadata,
  // and the result is a value, not an error.
  service->set_branch(b, es::Hash{}, es::Hash{});
  auto empty = fetch_remote_branch_info(connection, repository, b);
  ASSERT_TRUE(empty.has_value());
  // The fields are local, archived, id, latest and metadata hash. What the server reports is never
  // marked local, and its deleted flag comes back as archived.
  EXPECT_EQ(*empty, (LoadedBranch{false, false, b, {}, {}}));
  service->set_branch(b, hash_of(1), hash_of(2));
  service->set_branch_deleted(b, true);
  EXPECT_EQ(*fetch_remote_branch_info(connection, repository, b),
            (LoadedBranch{false, true, b, hash_of(1), hash_of(2)}));

  // Unknown: exactly BranchNotFound with the id, no context.
  auto unknown = fetch_remote_branch_info(connection, repository, id_of(0xB2));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), es::Kind::BranchNotFound);
  EXPECT_EQ(unknown.error().to_string(), "branch not found: " + hex_encode(id_of(0xB2)));
  EXPECT_EQ(unknown.error().trace().locations().size(), 1u);
  // Any other failure keeps its kind under the context.
  service->fail_next(FakeRevisionService::Op::BranchGet, es::Kind::NotAuthorized);
  auto refused = fetch_remote_branch_info(connection, repository, b);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), es::Kind::NotAuthorized);
  EXPECT_NE(refused.error().debug_string().find("Failed to get information from remote"),
            std::string::npos);

  // A connection without a revision service, or a repository without a remote: no request.
  struct NoService final : RemoteConnection {
    std::string remote_url() const override { return "vorn://x"; }
    std::string identity() const override { return ""; }
  } none;
  // The count is taken before both unreachable cases and compared after them, which shows that
  // they fail without sending a request.
  const auto asked = service->calls(FakeRevisionService::Op::BranchGet);
  auto unreachable = fetch_remote_branch_info(none, repository, b);
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_NE(unreachable.error().debug_string().find("Failed to connect to remote revision service"),
            std::string::npos);
  auto offline = memory_repository();
  auto no_remote = fetch_remote_branch_info(*offline, b);
  ASSERT_FALSE(no_remote.has_value());
  EXPECT_NE(no_remote.error().debug_string().find("Failed to connect to remote revision service"),
            std::string::npos);
  EXPECT_EQ(service->calls(FakeRevisionService::Op::BranchGet), asked);
}

// Runs `f` under a fresh execution context and passes on its result. `remote` wins over `local`:
// true with false means local records only, `remote` set means the server only, and both false
// means local first and then the server.
template <class F>
auto with_options(bool local, bool remote, F&& f) {
  auto context = std::make_shared<ExecutionContext>();
  context->globals.local = local;
  context->globals.remote = remote;
  return with_execution_context(context, std::forward<F>(f));
}

TEST(LoadBranch, LocalOnly) {
  auto r = memory_repository();
  auto service = std::make_shared<FakeRevisionService>();
  // The connected service is a witness here: its call count must still be zero at the end, so
  // local mode does not ask even when a server is available.
  connect(*r, service);
  // make_branch records the metadata and the name entry but no head, which is why the head is
  // written separately.
  const RepositoryId main = make_branch(*r, 0x11, "main");
  ASSERT_TRUE(write_branch_head(*r, main, {}, hash_of(5), false).has_value());
  const es::Hash metadata = *load_branch_value(*r, "branch-metadata", main);
  auto local = [&](std::string_view spec) {
    return with_options(true, false, [&] { return load_branch(*r, spec); });
  };
  // Names are looked up in lower case, so "Main" finds "main"; the id in hex leads to the same
  // record.
  EXPECT_EQ(*local("Main"), (LoadedBranch{true, false, main, hash_of(5), metadata}));
  EXPECT_EQ(*local(hex_encode(main)), (LoadedBranch{true, false, main, hash_of(5), metadata}));
  // 32 zero digits are the zero id, not a name.
  ASSERT_TRUE(store_name_to_id(*r, std::string(32, '0'), main).has_value());
  auto zero = local(std::string(32, '0'));
  ASSERT_FALSE(zero.has_value());
  EXPECT_NE(zero.error().debug_string().find("loading branch metadata locally"), std::string::npos);
  EXPECT_EQ(local("nope").error().to_string(), "branch not found: nope");
  EXPECT_NE(local("nope").error().debug_string().find("Failed to resolve branch name"),
            std::string::npos);
  // No head: zero latest. Archived once another branch takes the name.
  const RepositoryId old = make_branch(*r, 0x12, "old");
  ASSERT_TRUE(store_name_to_id(*r, "old", id_of(0x13)).has_value());
  // The lookup has to go by id, because the name "old" now leads to 0x13.
  auto archived = local(hex_encode(old));
  ASSERT_TRUE(archived.has_value());
  EXPECT_TRUE(archived->archived);
  EXPECT_EQ(archived->latest, es::Hash{});
  EXPECT_EQ(service->calls(FakeRevisionService::Op::BranchGet), 0u);
}

TEST(LoadBranch, RemoteOnly) {
  auto r = memory_repository();
  auto service = std::make_shared<FakeRevisionService>();
  // This branch exists only locally, so finding it in remote mode would mean that local records
  // were consulted.
  const RepositoryId local_only = make_branch(*r, 0x21, "local-only");
  auto remote = [&](std::string_view spec) {
    return with_options(true, true, [&] { return load_branch(*r, spec); });
  };
  // Unreachable: BranchNotFound whose trace says why.
  auto unreachable = remote("local-only");
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().to_string(), "branch not found: local-only");
  EXPECT_NE(unreachable.error().debug_string().find("remote unavailable for branch lookup"),
            std::string::npos);

  connect(*r, service);
  EXPECT_EQ(remote(hex_encode(local_only)).error().to_string(),
            "branch not found: " + hex_encode(local_only));
  service->set_branch(id_of(0x22), hash_of(1), hash_of(2));
  service->set_branch_name(id_of(0x22), "Server");
  EXPECT_EQ(*remote("Server"), (LoadedBranch{false, false, id_of(0x22), hash_of(1), hash_of(2)}));
  EXPECT_EQ(*remote(hex_encode(id_of(0x22))),
            (LoadedBranch{false, false, id_of(0x22), hash_of(1), hash_of(2)}));
  // Nothing was remembered locally.
  EXPECT_EQ(resolve_branch_name(*r, "Server").error().kind(), es::Kind::BranchNotFound);
}

TEST(LoadBranch, LocalThenServer) {
  auto r = memory_repository();
  auto lookup = [&](std::string_view spec) {
    return with_options(false, false, [&] { return load_branch(*r, spec); });
  };
  // An id known nowhere, no server: still a branch, not local, all zero.
  EXPECT_EQ(*lookup(hex_encode(id_of(0x31))), (LoadedBranch{false, false, id_of(0x31), {}, {}}));
  const RepositoryId main = make_branch(*r, 0x32, "main");
  EXPECT_EQ(lookup("MAIN")->id, main);
  EXPECT_TRUE(lookup("MAIN")->local);
  // 32 hex digits in either case are an id; one digit fewer or more is a name.
  std::string upper = hex_encode(main);
  // The cast to unsigned char is required, since std::toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(*lookup(upper), *lookup(hex_encode(main)));
  // Dropping the first digit leaves 31 and appending one makes 33, the two lengths next to an id's
  // 32.
  const std::string digits31 = hex_encode(main).substr(1), digits33 = hex_encode(main) + "0";
  for (const std::string& name : {digits31, digits33}) {
    // The same text fails before a name entry exists and succeeds after, which only a lookup by
    // name can do.
    EXPECT_FALSE(with_options(true, false, [&] { return load_branch(*r, name); }).has_value());
    ASSERT_TRUE(store_name_to_id(*r, name, main).has_value());
    EXPECT_EQ(with_options(true, false, [&] { return load_branch(*r, name); })->id, main);
  }

  auto service = std::make_shared<FakeRevisionService>();
  connect(*r, service);
  // A name nobody resolves (by name, then its derived id's metadata) is asked once more by
  // name, then fails.
  auto unknown = lookup("ghost");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().to_string(), "branch not found: ghost");
  EXPECT_EQ(service->calls(FakeRevisionService::Op::BranchGet), 3u);
  // An id the server knows, without local metadata: the server's record.
  service->set_branch(id_of(0x33), hash_of(3), es::Hash{});
  // A deleted server branch is still returned, marked archived, rather than reported as not found.
  service->set_branch_deleted(id_of(0x33), true);
  EXPECT_EQ(*lookup(hex_encode(id_of(0x33))),
            (LoadedBranch{false, true, id_of(0x33), hash_of(3), {}}));
  // One whose metadata only the server holds: the server's record with its latest, not a
  // local branch without a head.
  service->set_branch(id_of(0x34), hash_of(4), hash_of(5));
  EXPECT_EQ(*lookup(hex_encode(id_of(0x34))),
            (LoadedBranch{false, false, id_of(0x34), hash_of(4), hash_of(5)}));
}

// A name this copy does not know needs the server: only the server's NotFound makes it "branch
// not found". A connection that failed, or a name query the server did not answer, is that
// failure, asked once; without a remote at all the name is not found.
TEST(LoadBranch, ANameTheServerDidNotAnswerForIsNotANotFound) {
  // Built from the shared prefix constant, so the check follows its wording. The same text is
  // scripted into the fake and then expected in the error.
  const std::string timed_out = std::string(es::kCallTimedOutText) + "60000 ms";
  for (bool remote_mode : {false, true}) {
    SCOPED_TRACE(remote_mode ? "remote" : "combined");
    auto lookup = [&](Repository& r) {
      return with_options(false, remote_mode, [&] { return load_branch(r, "srv"); });
    };
    // The repository, and the service further down, are made anew for each mode, so records and
    // call counts do not carry over.
    auto r = memory_repository();
    auto none = lookup(*r);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().to_string(), "branch not found: srv");

    // A failed slot is not the same as an empty one: here a remote exists but could not be
    // reached, and that reason has to come through to the caller.
    r->connection =
        ConnectionSlot::failed(es::RemoteConnectionError::make(es::kinds::Disconnected{}));
    auto lost = lookup(*r);
    ASSERT_FALSE(lost.has_value());
    EXPECT_NE(lost.error().kind(), es::Kind::BranchNotFound);
    EXPECT_NE(lost.error().to_string().find("Disconnected from server"), std::string::npos)
        << lost.error().debug_string();

    auto service = std::make_shared<FakeRevisionService>();
    connect(*r, service);
    service->fail_next(FakeRevisionService::Op::BranchGet, es::Kind::Internal, timed_out);
    auto unanswered = lookup(*r);
    ASSERT_FALSE(unanswered.has_value());
    EXPECT_NE(unanswered.error().kind(), es::Kind::BranchNotFound);
    EXPECT_NE(unanswered.error().to_string().find(timed_out), std::string::npos)
        << unanswered.error().to_string();
    // By name, and (combined) the metadata of the id the name derives; not by name again.
    EXPECT_EQ(service->calls(FakeRevisionService::Op::BranchGet), remote_mode ? 1u : 2u);
  }
}

TEST(LoadBranchMetadata, LocalElseTheServersStoredHere) {
  auto r = memory_repository();
  const RepositoryId main = make_branch(*r, 0x41, "main");
  auto local = load_branch_metadata(*r, main);
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(*metadata_get_text(*local, "name"), "main");

  // Metadata written where the server keeps it (the shared immutable store), only the server
  // naming it: taken and recorded locally.
  MetadataBytes m;
  ASSERT_TRUE(populate_branch_metadata(m, id_of(0x42), "remote", "", "bo", 2, {}).has_value());
  // Stores the content without a "branch-metadata" record. The blob is present, yet nothing local
  // ties it to the branch until the server names its hash.
  auto blob = write_immutable_content(*r, m, 0);
  ASSERT_TRUE(blob.has_value());
  auto service = std::make_shared<FakeRevisionService>();
  service->set_branch(id_of(0x42), hash_of(1), blob->hash);
  EXPECT_EQ(load_branch_metadata(*r, id_of(0x42)).error().kind(), es::Kind::BranchNotFound);
  connect(*r, service);
  // The copy is made after connecting, so it has the server as well. Without that the call would
  // stop at BranchNotFound and never reach the local write that needs access.
  auto read_only = std::make_shared<Repository>(*r);
  read_only->write_token.reset();
  EXPECT_EQ(load_branch_metadata(*read_only, id_of(0x42)).error().kind(), es::Kind::WriteRequired);
  // Fetching also records the hash locally, so from here on the branch has a metadata record of
  // its own.
  auto fetched = load_branch_metadata(*r, id_of(0x42));
  ASSERT_TRUE(fetched.has_value()) << fetched.error().to_string();
  EXPECT_EQ(*fetched, m);
  EXPECT_EQ(*load_branch_value(*r, "branch-metadata", id_of(0x42)), blob->hash);
  // A server record without metadata leaves the branch unknown.
  service->set_branch(id_of(0x43), hash_of(1), es::Hash{});
  EXPECT_EQ(load_branch_metadata(*r, id_of(0x43)).error().to_string(),
            "branch not found: " + hex_encode(id_of(0x43)));
  EXPECT_FALSE(branch_metadata_exists(*r, id_of(0x43)));
}

}  // namespace
}  // namespace vorn::revision
