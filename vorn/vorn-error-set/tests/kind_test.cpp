/*
 * Checks the kind catalogue against a literal table: numeric code, display text and debug text for
 * each kind. The main test walks the table, builds each error through make_kind and compares what
 * the error reports with the row. The other tests take single kinds to cover escaping, default
 * hashes and addresses, the multi-line debug form and reading payloads back. The literals pin the
 * output, so a changed code or wording in the catalogue fails here until the row is changed too.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kind_samples.hpp"
#include "vorn-error-set/error_sets.hpp"

namespace vorn::error_set {
namespace {

using test::make_kind;

// One expected row. The message is the display form, and debug is the one-line form without the
// surrounding trace.
struct KindCase {
  Kind kind;
  std::int32_t code;
  std::string message;
  std::string debug;
};

// Text of the hash set up in make_kind: byte 0xab as two lower-case digits, then 31 zero bytes as
// 62 digits.
const std::string kHash = "ab" + std::string(62, '0');
// An address prints as hash, dash, context. The context has 16 bytes: 15 zero bytes give 30 digits
// and the last byte gives 01. This string and kHash must stay above kCases, because
// namespace-scope objects in one source file are initialised in order of definition and the table
// copies them.
const std::string kAddress = kHash + "-" + std::string(30, '0') + "01";

// Rows must agree with the payloads in make_kind, where text kinds carry P. For the hierarchy kind
// the payload {7, 3, 5} means node 7, expected parent 3, actual parent 5; its display names the
// actual parent first, its debug text follows field order.
const KindCase kCases[] = {
    {Kind::NodeNotFound, 15, "Node not found", "NodeNotFound"},
    {Kind::LinkNotFound, 16, "Link not found", "LinkNotFound"},
    {Kind::NotFound, 13, "Not found", "NotFound"},
    {Kind::RevisionNotFound, 33, "revision not found: P", "RevisionNotFound { revision: \"P\" }"},
    {Kind::WriteRequired, 30, "Operation requires write access", "WriteRequired"},
    {Kind::Oversized, 26, "Oversized: P", "Oversized { context: \"P\" }"},
    {Kind::InvalidArguments, 1, "invalid arguments: P", "InvalidArguments { reason: \"P\" }"},
    {Kind::InvalidPath, 31, "invalid path: P", "InvalidPath { path: \"P\" }"},
    {Kind::InvalidNodeHierarchy, 38, "Node 7 has parent 5 but was reached as a child of 3",
     "InvalidNodeHierarchy { node: 7, expected_parent: 3, actual_parent: 5 }"},
    {Kind::AddressNotFound, 2, "Address not found: " + kAddress,
     "AddressNotFound(" + kAddress + ")"},
    {Kind::Disconnected, 6, "Disconnected from server", "Disconnected"},
    {Kind::Maintenance, 11, "Server is in maintenance mode", "Maintenance"},
    {Kind::NoRemote, 14, "No remote configured", "NoRemote"},
    {Kind::NotAuthenticated, 12, "Not authenticated", "NotAuthenticated"},
    {Kind::NotAuthorized, 7, "Not authorized to access repository", "NotAuthorized"},
    {Kind::NotConnected, 17, "Not connected to remote: P", "NotConnected { reason: \"P\" }"},
    {Kind::NotSupported, 18, "Operation not supported: P", "NotSupported { operation: \"P\" }"},
    {Kind::PayloadNotFound, 4, "Payload not found: " + kHash, "PayloadNotFound(" + kHash + ")"},
    {Kind::SlowDown, 5, "Store overloaded, slow down", "SlowDown"},
    {Kind::AlreadyLinked, 19, "Target repository is already used in a layer", "AlreadyLinked"},
    {Kind::BranchAdvanced, 22,
     "Branch has been advanced by another instance, sync and re-stage to commit", "BranchAdvanced"},
    {Kind::BranchAlreadyExists, 40, "Branch P already exists, use switch instead",
     "BranchAlreadyExists { branch: \"P\" }"},
    {Kind::BranchNotFound, 34, "branch not found: P", "BranchNotFound { branch: \"P\" }"},
    {Kind::Conflict, 23, "Unable to commit when P is still in conflict",
     "Conflict { path: \"P\" }"},
    {Kind::DeleteCurrent, 43, "Cannot delete the current branch: P",
     "DeleteCurrent { branch: \"P\" }"},
    {Kind::DeleteDefault, 44, "Unable to delete default branch: P",
     "DeleteDefault { branch: \"P\" }"},
    {Kind::DeleteProtected, 42, "Unable to delete a protected branch: P",
     "DeleteProtected { branch: \"P\" }"},
    {Kind::Divergent, 46, "Branch history is divergent", "Divergent"},
    {Kind::FileNotFound, 3, "file not found: P", "FileNotFound { resource: \"P\" }"},
    {Kind::IdenticalMetadata, 35, "New metadata was identical to original", "IdenticalMetadata"},
    {Kind::LayerNotFound, 20, "Layer not found", "LayerNotFound"},
    {Kind::LinkPathNotFound, 24, "Link not found at path: P", "LinkPathNotFound { path: \"P\" }"},
    {Kind::LocalModifications, 39, "Local modifications prevent synchronization",
     "LocalModifications"},
    {Kind::LockNotFound, 8, "lock does not exist", "LockNotFound"},
    {Kind::LockNotOwned, 9, "resource locked by somebody else", "LockNotOwned"},
    {Kind::MaxHistorySearchDepth, 47, "Branch history has reached maximum search depth",
     "MaxHistorySearchDepth"},
    {Kind::NotALayer, 37, "Path is not a layer: P", "NotALayer { path: \"P\" }"},
    {Kind::NotALink, 25, "Path is not a link: P", "NotALink { path: \"P\" }"},
    {Kind::NothingStaged, 21, "Nothing staged for commit", "NothingStaged"},
    {Kind::RepositoryAlreadyExists, 41, "Repository already exist in path P",
     "RepositoryAlreadyExists { path: \"P\" }"},
    {Kind::RepositoryNotFound, 45, "Repository not found: P",
     "RepositoryNotFound { repository: \"P\" }"},
    {Kind::SharedStoreNotFound, 10, "A shared store was supposed to exist at P",
     "SharedStoreNotFound { path: \"P\" }"},
    {Kind::TokenNotFound, 36, "No token stored", "TokenNotFound"},
    {Kind::MissingIdentity, 48,
     "No commit identity configured; pass --identity or set identity in .vorn/config.toml",
     "MissingIdentity"},
    {Kind::InvalidAddress, 32, "invalid address: P", "InvalidAddress { address: \"P\" }"},
    {Kind::Internal, -1, "P", "Internal { source: StringError(\"P\") }"},
};

TEST(KindTest, EveryKindHasItsCodeMessageAndDebugText) {
  // A kind added to the catalogue without a row here makes the sizes differ, and the test stops
  // before the loop.
  ASSERT_EQ(std::size(kCases), kKindCount);
  for (const KindCase& c : kCases) {
    // Adds the kind's name to any failure inside the loop, since the assertions are the same for
    // all rows.
    SCOPED_TRACE(std::string(kind_name(c.kind)));
    FileWriteError e = make_kind(c.kind);
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.code(), c.code);
    // The free function must give the same number as the error object, so both are held to the
    // same row.
    EXPECT_EQ(kind_code(c.kind), c.code);
    EXPECT_EQ(e.to_string(), c.message);
    std::string debug;
    // False asks for the one-line form; the location trace is left out, which is why the rows need
    // no file or line.
    e.debug_inner(debug, false);
    EXPECT_EQ(debug, c.debug);
  }
}

// Walks kKindTable itself rather than the rows above, so it covers what the catalogue declares.
TEST(KindTest, CodesAreUniqueAndSkipTheUnassignedOnes) {
  std::set<std::int32_t> codes;
  for (const KindInfo& info : kKindTable) {
    // Insertion into a set reports false for a code already present, which exposes two kinds
    // sharing a number.
    EXPECT_TRUE(codes.insert(info.code).second) << info.name;
    EXPECT_NE(info.code, 0);
    // Codes 27, 28 and 29 must stay unassigned; the neighbours 26 and 30 are in use and pass.
    EXPECT_TRUE(info.code < 27 || info.code > 29) << info.name;
  }
}

// The payload holds a quote, a backslash and a newline, three characters that debug output must
// escape and display output must leave alone.
TEST(KindTest, TextPayloadIsWrittenUnchangedInDisplayAndEscapedInDebug) {
  auto e = BranchError::make(kinds::BranchNotFound{"we\"ird\\\n"});
  EXPECT_EQ(e.to_string(), "branch not found: we\"ird\\\n");
  std::string debug;
  e.debug_inner(debug, false);
  // In the raw literal the newline appears as a backslash followed by the letter n, so the debug
  // text stays on one line.
  EXPECT_EQ(debug, R"(BranchNotFound { branch: "we\"ird\\\n" })");
  auto empty = BranchError::make(kinds::BranchNotFound{""});
  // An empty payload is still a payload: the prefix with its trailing space remains and nothing
  // follows it.
  EXPECT_EQ(empty.to_string(), "branch not found: ");
}

// Default-constructed values are all zero and print at full width, 64 digits for the hash and 32
// for the context, with no shortening and no special word for empty.
TEST(KindTest, AllZeroAddressAndHashTextForms) {
  auto a = StoreError::make(kinds::AddressNotFound{Address{}});
  EXPECT_EQ(a.to_string(),
            "Address not found: " + std::string(64, '0') + "-" + std::string(32, '0'));
  auto p = StoreError::make(kinds::PayloadNotFound{Hash{}});
  std::string debug;
  p.debug_inner(debug, false);
  EXPECT_EQ(debug, "PayloadNotFound(" + std::string(64, '0') + ")");
}

TEST(KindTest, AlternateDebugOfARecordKindPutsEachFieldOnItsLine) {
  auto e = StateError::make(kinds::InvalidNodeHierarchy{7, 3, 5});
  std::string debug;
  // True selects the multi-line form: four spaces before each field and a comma after the last one
  // as well.
  e.debug_inner(debug, true);
  EXPECT_EQ(debug,
            "InvalidNodeHierarchy {\n    node: 7,\n    expected_parent: 3,\n    actual_parent: "
            "5,\n}");
}

TEST(KindTest, PayloadReadsBackWhatWasStored) {
  auto e = StateError::make(kinds::InvalidNodeHierarchy{7, 3, 5});
  // The extra parentheses keep the commas inside the braces from being read as separate macro
  // arguments.
  EXPECT_EQ(e.payload<kinds::InvalidNodeHierarchy>(), (kinds::InvalidNodeHierarchy{7, 3, 5}));
  auto b = BranchError::make(kinds::BranchNotFound{"main"});
  EXPECT_EQ(b.payload<kinds::BranchNotFound>().branch, "main");
  // The text can also be read without naming the payload type.
  EXPECT_EQ(b.text(), "main");
}

}  // namespace
}  // namespace vorn::error_set
