/*
 * Checks how set_revision_metadata builds a revision's metadata blob from standard keys, a
 * configured identity, typed caller entries and a base blob. The tests call it through run(),
 * which places the identity in an execution context and fixes the branch, message and clock, then
 * read the resulting blob back by key. The changelist number arrives through the process
 * environment, so the Changelist guard sets and clears state shared by the whole process. A
 * repository's connection slot is filled with an established or failed connection before the call,
 * to show when the remote matters.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "state_repository.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/metadata/commit_metadata.hpp"
#include "vorn-revision/metadata/revision_metadata.hpp"

namespace vorn::revision {
namespace {

using test::memory_repository;

// An error that carries no context gives an empty string, so a comparison fails cleanly instead of
// dereferencing null.
template <class E>
std::string newest_context(const E& e) {
  const auto* text = e.trace().newest_context();
  return text ? std::string(text->view()) : std::string();
}

// A remote whose reported user the test chooses; an empty `who` is a remote that asks for no
// identity.
struct Connection : RemoteConnection {
  std::string who;
  std::string remote_url() const override { return "vorn://host"; }
  std::string identity() const override { return who; }
};

// The call's changelist variable for the extent of a test.
struct Changelist {
  // Null removes the variable and "" sets it to an empty text; these are two different states of
  // the environment.
  explicit Changelist(const char* value) {
    if (value) {
      ::setenv("VORN_P4_CHANGELIST", value, 1);
    } else {
      ::unsetenv("VORN_P4_CHANGELIST");
    }
  }
  // Clears the variable instead of restoring an earlier value, so where two guards share a scope
  // the one made last decides what later calls see.
  ~Changelist() { ::unsetenv("VORN_P4_CHANGELIST"); }
};

// Gives the value's raw bytes whatever its type, so numbers and hashes can be compared as byte
// strings, embedded zeros included. A missing key reads as "<absent>", which keeps it apart from a
// key with an empty value.
std::string text_of(const MetadataBytes& blob, std::string_view key) {
  auto found = metadata_find_typed(blob, key);
  if (!found) return "<absent>";
  return std::string(reinterpret_cast<const char*>(found->value.data()), found->value.size());
}

RepositoryId branch_id() {
  RepositoryId id;
  // The sixteen bytes all differ, so a shifted or shortened copy cannot compare equal.
  for (int i = 0; i < 16; ++i) id[i] = static_cast<std::uint8_t>(i);
  return id;
}

// Makes the metadata in a context of its own for each call, so an identity set by one call does
// not carry over to the next. An empty `identity` acts as none configured.
std::expected<std::shared_ptr<const MetadataBytes>, error_set::CommitError> run(
    const Repository& repository, std::string identity, MetadataBytes base = {},
    std::optional<RevisionMetadataEntries> entries = std::nullopt) {
  auto ctx = std::make_shared<ExecutionContext>();
  ctx->write_identity_setting(std::move(identity));
  return with_execution_context(ctx, [&] {
    // The clock is passed in as a function; a constant one lets the stored timestamp be compared
    // exactly.
    return set_revision_metadata(repository, branch_id(), "fix sky", std::move(base), entries,
                                 [] { return std::uint64_t{1700000000123}; });
  });
}

TEST(RevisionMetadata, StandardKeysAndIdentityRules) {
  Changelist p4("12345");
  auto repository = memory_repository();
  auto done = run(*repository, "ann");
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  const MetadataBytes& blob = **done;
  auto branch = metadata_find_typed(blob, "branch");
  ASSERT_TRUE(branch.has_value());
  EXPECT_EQ(branch->type, MetadataValueType::Identifier);
  EXPECT_EQ(std::memcmp(branch->value.data(), branch_id().data(), 16), 0);
  auto stamp = metadata_find_typed(blob, "timestamp");
  ASSERT_TRUE(stamp.has_value());
  EXPECT_EQ(stamp->type, MetadataValueType::Unsigned64);
  EXPECT_EQ(load_u64(stamp->value.data()), 1700000000123u);
  EXPECT_EQ(text_of(blob, "message"), "fix sky");
  EXPECT_EQ(text_of(blob, "created-by"), "ann");
  EXPECT_EQ(text_of(blob, "committed-by"), "ann");
  EXPECT_EQ(text_of(blob, "p4-changelist"), "12345");

  struct Case {
    const char* name;
    bool has_remote;
    const char* remote_identity;
    bool ok;
  };
  // With no identity configured, a commit passes if there is no remote or the remote reports no
  // user. A remote that does report one causes a refusal; its "server-ann" is not borrowed as the
  // identity.
  const Case cases[] = {{"no remote", false, "", true},
                        {"remote asks for none", true, "", true},
                        {"remote knows its user", true, "server-ann", false}};
  // Overrides the "12345" that `p4` set and still guards. The loop expects an empty variable to
  // leave the key out, not to store an empty value.
  Changelist empty("");
  for (const Case& c : cases) {
    auto r = memory_repository();
    if (c.has_remote) {
      auto conn = std::make_shared<Connection>();
      conn->who = c.remote_identity;
      r->connection = ConnectionSlot::established(conn);
    }
    auto out = run(*r, "");
    // Asserted before the branches below, so each of them runs only for the outcome its case
    // expects.
    ASSERT_EQ(out.has_value(), c.ok) << c.name;
    if (out) {
      EXPECT_EQ(text_of(**out, "created-by"), "<absent>") << c.name;
      EXPECT_EQ(text_of(**out, "p4-changelist"), "<absent>") << c.name;
      EXPECT_EQ(text_of(**out, "message"), "fix sky") << c.name;
    } else {
      EXPECT_EQ(out.error().kind(), error_set::Kind::MissingIdentity) << c.name;
      EXPECT_EQ(
          out.error().to_string(),
          "No commit identity configured; pass --identity or set identity in .vorn/config.toml");
    }
  }
}

TEST(RevisionMetadata, AnIdentityNeverConsultsTheRemote) {
  // A connect that failed: consulting it refuses a commit without identity.
  auto r = memory_repository();
  r->connection =
      ConnectionSlot::failed(error_set::RemoteConnectionError::from_message("server down"));
  // The caller gets the missing identity error, not the "server down" of the failed connect.
  auto without = run(*r, "");
  ASSERT_FALSE(without.has_value());
  EXPECT_EQ(without.error().kind(), error_set::Kind::MissingIdentity);
  // The slot still holds the failed connect, so success here shows that a configured identity is
  // enough by itself.
  auto out = run(*r, "ann");
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(text_of(**out, "created-by"), "ann");
  EXPECT_EQ(text_of(**out, "committed-by"), "ann");
}

TEST(RevisionMetadata, CallerEntriesByType) {
  struct Case {
    std::uint32_t type;
    std::string text;
    bool ok;
    std::string stored;
  };
  // Type 2 stores 1 for "TRUE" and "1" and 0 for the other texts here, without an error. Type 5
  // reads a decimal number with an optional plus into eight little-endian bytes: "+42" gives 0x2a
  // and seven zeros, and 2^64 - 1 fits while 2^64 is refused. Types 3 and 4 take exactly 32 and 64
  // hex digits. Type 1 joins 64 and 32 digits with a dash into 48 bytes.
  const Case cases[] = {
      {2, "TRUE", true, std::string(1, '\1')},
      {2, "1", true, std::string(1, '\1')},
      {2, "yes", true, std::string(1, '\0')},
      {2, "0", true, std::string(1, '\0')},
      {2, " 1", true, std::string(1, '\0')},
      {5, "+42", true, std::string("\x2a\0\0\0\0\0\0\0", 8)},
      {5, "18446744073709551615", true, std::string(8, '\xff')},
      {5, "", false, ""},
      {5, "+", false, ""},
      {5, "-1", false, ""},
      {5, "18446744073709551616", false, ""},
      {3, "00112233445566778899aabbccddeeff", true,
       std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16)},
      {3, "0011", false, ""},
      {6, "plain", true, "plain"},
      {4, std::string(64, 'f'), true, std::string(32, '\xff')},
      {4, "ff", false, ""},
      {1, std::string(64, 'a') + "-" + std::string(32, 'c'), true,
       std::string(32, '\xaa') + std::string(16, '\xcc')},
      {1, std::string(64, 'g') + "-" + std::string(32, 'c'), false, ""},
  };
  auto repository = memory_repository();
  for (const Case& c : cases) {
    RevisionMetadataEntries e{{"k"}, {c.text}, {c.type}};
    auto out = run(*repository, "ann", {}, e);
    ASSERT_EQ(out.has_value(), c.ok) << c.type << " '" << c.text << "'";
    if (out) {
      EXPECT_EQ(text_of(**out, "k"), c.stored) << c.type << " '" << c.text << "'";
    } else {
      // A refused value is reported under this outer context, whichever type it failed to parse
      // as.
      EXPECT_EQ(newest_context(out.error()), "Failed setting revision metadata") << c.text;
    }
  }
  // Type 7 is outside the accepted ones, and the error names that instead of storing the text as
  // it stands.
  RevisionMetadataEntries unsupported{{"k"}, {"x"}, {7}};
  auto out = run(*repository, "ann", {}, unsupported);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().to_string(), "Unsupported metadata type");

  // Lists of unequal length: refused as a whole, not cut to the shortest.
  for (const RevisionMetadataEntries& uneven :
       {RevisionMetadataEntries{{"a", "b"}, {"1"}, {6, 6}},
        RevisionMetadataEntries{{"a"}, {"1", "2"}, {6}},
        RevisionMetadataEntries{{"a", "b"}, {"1", "2"}, {6}}}) {
    auto refused = run(*repository, "ann", {}, uneven);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), 1);
  }

  // A caller's "timestamp" replaces the operation's own.
  RevisionMetadataEntries stamp{{"timestamp"}, {"7"}, {5}};
  // The fixed clock would have given 1700000000123, so reading 7 back shows that the caller's
  // entry wins over the standard key.
  auto replaced = run(*repository, "ann", {}, stamp);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(load_u64(metadata_find_typed(**replaced, "timestamp")->value.data()), 7u);
}

TEST(RevisionMetadata, BaseMessageIsReplacedInPlaceOrMoved) {
  auto repository = memory_repository();
  // "abcdefg" has the seven characters of "fix sky", so its bytes can be overwritten where they
  // lie; the longer text cannot be replaced without changing the entry's size.
  for (const char* old : {"abcdefg", "a much longer message"}) {
    MetadataBytes base;
    // The message is set before the category, so it starts out as the blob's first entry.
    ASSERT_TRUE(metadata_set_text(base, "message", old).has_value());
    ASSERT_TRUE(metadata_set_text(base, "category", "art").has_value());
    auto out = run(*repository, "ann", base);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(text_of(**out, "message"), "fix sky");
    EXPECT_EQ(text_of(**out, "category"), "art");
    // Same length: the entry stays first (right after the 8-byte header).
    const bool first = std::memcmp((*out)->data() + 8 + 12, "message", 7) == 0;
    // Offset 8 + 12 = 20 is where the first entry's key begins. After a replacement of another
    // length that place must no longer hold "message".
    EXPECT_EQ(first, std::string_view(old).size() == 7) << old;
  }
}

}  // namespace
}  // namespace vorn::revision
