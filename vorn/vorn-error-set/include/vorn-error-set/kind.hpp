#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vorn-error-set/address.hpp"

namespace vorn::error_set {

// Every failure the library reports is one of these kinds. The 44 catalogue kinds come first,
// then InvalidAddress (file writes only) and Internal (everything else, last in every set).
// The enumerator value is an index into the catalogue table, not the wire code.
enum class Kind : std::uint8_t {
  NodeNotFound,
  LinkNotFound,
  NotFound,
  RevisionNotFound,
  WriteRequired,
  Oversized,
  InvalidArguments,
  InvalidPath,
  InvalidNodeHierarchy,
  AddressNotFound,
  Disconnected,
  Maintenance,
  NoRemote,
  NotAuthenticated,
  NotAuthorized,
  NotConnected,
  NotSupported,
  PayloadNotFound,
  SlowDown,
  AlreadyLinked,
  BranchAdvanced,
  BranchAlreadyExists,
  BranchNotFound,
  Conflict,
  DeleteCurrent,
  DeleteDefault,
  DeleteProtected,
  Divergent,
  FileNotFound,
  IdenticalMetadata,
  LayerNotFound,
  LinkPathNotFound,
  LocalModifications,
  LockNotFound,
  LockNotOwned,
  MaxHistorySearchDepth,
  NotALayer,
  NotALink,
  NothingStaged,
  RepositoryAlreadyExists,
  RepositoryNotFound,
  SharedStoreNotFound,
  TokenNotFound,
  MissingIdentity,
  InvalidAddress,
  Internal,
};

inline constexpr std::size_t kCatalogueKindCount = 44;
inline constexpr std::size_t kKindCount = 46;

// What a kind carries besides its trace.
enum class PayloadShape : std::uint8_t {
  None,           // unit kind
  Text,           // one owned UTF-8 text field
  NodeHierarchy,  // node, expected_parent, actual_parent
  Address,        // one unnamed Address
  Hash,           // one unnamed 32-byte hash
  Source,         // Internal: a shared error of any type
};

// One row of the catalogue. The message is `before`, the payload's text, then `after`
// (InvalidNodeHierarchy interleaves its three numbers, see kind_message).
struct KindInfo {
  std::string_view name;
  std::int32_t code;
  PayloadShape shape;
  std::string_view field;  // name of the text field, empty for the other shapes
  std::string_view before;
  std::string_view after;
};

inline constexpr std::array<KindInfo, kKindCount> kKindTable{{
    {"NodeNotFound", 15, PayloadShape::None, "", "Node not found", ""},
    {"LinkNotFound", 16, PayloadShape::None, "", "Link not found", ""},
    {"NotFound", 13, PayloadShape::None, "", "Not found", ""},
    {"RevisionNotFound", 33, PayloadShape::Text, "revision", "revision not found: ", ""},
    {"WriteRequired", 30, PayloadShape::None, "", "Operation requires write access", ""},
    {"Oversized", 26, PayloadShape::Text, "context", "Oversized: ", ""},
    {"InvalidArguments", 1, PayloadShape::Text, "reason", "invalid arguments: ", ""},
    {"InvalidPath", 31, PayloadShape::Text, "path", "invalid path: ", ""},
    {"InvalidNodeHierarchy", 38, PayloadShape::NodeHierarchy, "", "Node ", ""},
    {"AddressNotFound", 2, PayloadShape::Address, "", "Address not found: ", ""},
    {"Disconnected", 6, PayloadShape::None, "", "Disconnected from server", ""},
    {"Maintenance", 11, PayloadShape::None, "", "Server is in maintenance mode", ""},
    {"NoRemote", 14, PayloadShape::None, "", "No remote configured", ""},
    {"NotAuthenticated", 12, PayloadShape::None, "", "Not authenticated", ""},
    {"NotAuthorized", 7, PayloadShape::None, "", "Not authorized to access repository", ""},
    {"NotConnected", 17, PayloadShape::Text, "reason", "Not connected to remote: ", ""},
    {"NotSupported", 18, PayloadShape::Text, "operation", "Operation not supported: ", ""},
    {"PayloadNotFound", 4, PayloadShape::Hash, "", "Payload not found: ", ""},
    {"SlowDown", 5, PayloadShape::None, "", "Store overloaded, slow down", ""},
    {"AlreadyLinked", 19, PayloadShape::None, "", "Target repository is already used in a layer",
     ""},
    {"BranchAdvanced", 22, PayloadShape::None, "",
     "Branch has been advanced by another instance, sync and re-stage to commit", ""},
    {"BranchAlreadyExists", 40, PayloadShape::Text, "branch", "Branch ",
     " already exists, use switch instead"},
    {"BranchNotFound", 34, PayloadShape::Text, "branch", "branch not found: ", ""},
    {"Conflict", 23, PayloadShape::Text, "path", "Unable to commit when ", " is still in conflict"},
    {"DeleteCurrent", 43, PayloadShape::Text, "branch", "Cannot delete the current branch: ", ""},
    {"DeleteDefault", 44, PayloadShape::Text, "branch", "Unable to delete default branch: ", ""},
    {"DeleteProtected", 42, PayloadShape::Text, "branch",
     "Unable to delete a protected branch: ", ""},
    {"Divergent", 46, PayloadShape::None, "", "Branch history is divergent", ""},
    {"FileNotFound", 3, PayloadShape::Text, "resource", "file not found: ", ""},
    {"IdenticalMetadata", 35, PayloadShape::None, "", "New metadata was identical to original", ""},
    {"LayerNotFound", 20, PayloadShape::None, "", "Layer not found", ""},
    {"LinkPathNotFound", 24, PayloadShape::Text, "path", "Link not found at path: ", ""},
    {"LocalModifications", 39, PayloadShape::None, "",
     "Local modifications prevent synchronization", ""},
    {"LockNotFound", 8, PayloadShape::None, "", "lock does not exist", ""},
    {"LockNotOwned", 9, PayloadShape::None, "", "resource locked by somebody else", ""},
    {"MaxHistorySearchDepth", 47, PayloadShape::None, "",
     "Branch history has reached maximum search depth", ""},
    {"NotALayer", 37, PayloadShape::Text, "path", "Path is not a layer: ", ""},
    {"NotALink", 25, PayloadShape::Text, "path", "Path is not a link: ", ""},
    {"NothingStaged", 21, PayloadShape::None, "", "Nothing staged for commit", ""},
    {"RepositoryAlreadyExists", 41, PayloadShape::Text, "path", "Repository already exist in path ",
     ""},
    {"RepositoryNotFound", 45, PayloadShape::Text, "repository", "Repository not found: ", ""},
    {"SharedStoreNotFound", 10, PayloadShape::Text, "path",
     "A shared store was supposed to exist at ", ""},
    {"TokenNotFound", 36, PayloadShape::None, "", "No token stored", ""},
    {"MissingIdentity", 48, PayloadShape::None, "",
     "No commit identity configured; pass --identity or set identity in .vorn/config.toml", ""},
    {"InvalidAddress", 32, PayloadShape::Text, "address", "invalid address: ", ""},
    {"Internal", -1, PayloadShape::Source, "source", "", ""},
}};

// The middle and last literal of the InvalidNodeHierarchy message (the first is its `before`).
inline constexpr std::string_view kNodeHierarchyHasParent = " has parent ";
inline constexpr std::string_view kNodeHierarchyReachedAs = " but was reached as a child of ";

constexpr const KindInfo& kind_info(Kind kind) {
  return kKindTable[static_cast<std::size_t>(kind)];
}
constexpr std::string_view kind_name(Kind kind) { return kind_info(kind).name; }
// The signed wire code of a kind: the same from every set; -1 for Internal.
constexpr std::int32_t kind_code(Kind kind) { return kind_info(kind).code; }

// A set of kinds, one bit per Kind enumerator.
using KindMask = std::uint64_t;

constexpr KindMask kind_bit(Kind kind) { return KindMask{1} << static_cast<unsigned>(kind); }

template <class... K>
constexpr KindMask kinds_mask(K... kinds) {
  return (KindMask{0} | ... | kind_bit(kinds));
}

// The 44 catalogue kinds (neither InvalidAddress nor Internal).
inline constexpr KindMask kCatalogueMask = (KindMask{1} << kCatalogueKindCount) - 1;

constexpr bool mask_has(KindMask mask, Kind kind) { return (mask & kind_bit(kind)) != 0; }

// The 128-bit identity of an error type, as read from a boxed or shared error.
struct TypeId {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  friend constexpr bool operator==(const TypeId&, const TypeId&) = default;
};

// Identity of each kind type: unique per kind, distinct from every other error type's.
constexpr TypeId kind_type_id(Kind kind) {
  return TypeId{0x766f726e2d6b696eULL, 0x100ULL + static_cast<std::uint64_t>(kind)};
}

// The payload types of the kinds, one type per kind, named after it. Each names its Kind and
// payload shape; the sets build and read values through them.
namespace kinds {

#define VORN_UNIT_KIND(Name)                                    \
  struct Name {                                                 \
    static constexpr Kind kind = Kind::Name;                    \
    friend bool operator==(const Name&, const Name&) = default; \
  }
#define VORN_TEXT_KIND(Name, field_name)                        \
  struct Name {                                                 \
    static constexpr Kind kind = Kind::Name;                    \
    std::string field_name;                                     \
    std::string& text() { return field_name; }                  \
    const std::string& text() const { return field_name; }      \
    friend bool operator==(const Name&, const Name&) = default; \
  }

VORN_UNIT_KIND(NodeNotFound);
VORN_UNIT_KIND(LinkNotFound);
VORN_UNIT_KIND(NotFound);
VORN_TEXT_KIND(RevisionNotFound, revision);
VORN_UNIT_KIND(WriteRequired);
VORN_TEXT_KIND(Oversized, context);
VORN_TEXT_KIND(InvalidArguments, reason);
VORN_TEXT_KIND(InvalidPath, path);
struct InvalidNodeHierarchy {
  static constexpr Kind kind = Kind::InvalidNodeHierarchy;
  std::uint32_t node = 0;
  std::uint32_t expected_parent = 0;
  std::uint32_t actual_parent = 0;
  friend bool operator==(const InvalidNodeHierarchy&, const InvalidNodeHierarchy&) = default;
};
struct AddressNotFound {
  static constexpr Kind kind = Kind::AddressNotFound;
  Address address;
  friend bool operator==(const AddressNotFound&, const AddressNotFound&) = default;
};
VORN_UNIT_KIND(Disconnected);
VORN_UNIT_KIND(Maintenance);
VORN_UNIT_KIND(NoRemote);
VORN_UNIT_KIND(NotAuthenticated);
VORN_UNIT_KIND(NotAuthorized);
VORN_TEXT_KIND(NotConnected, reason);
VORN_TEXT_KIND(NotSupported, operation);
struct PayloadNotFound {
  static constexpr Kind kind = Kind::PayloadNotFound;
  Hash hash;
  friend bool operator==(const PayloadNotFound&, const PayloadNotFound&) = default;
};
VORN_UNIT_KIND(SlowDown);
VORN_UNIT_KIND(AlreadyLinked);
VORN_UNIT_KIND(BranchAdvanced);
VORN_TEXT_KIND(BranchAlreadyExists, branch);
VORN_TEXT_KIND(BranchNotFound, branch);
VORN_TEXT_KIND(Conflict, path);
VORN_TEXT_KIND(DeleteCurrent, branch);
VORN_TEXT_KIND(DeleteDefault, branch);
VORN_TEXT_KIND(DeleteProtected, branch);
VORN_UNIT_KIND(Divergent);
VORN_TEXT_KIND(FileNotFound, resource);
VORN_UNIT_KIND(IdenticalMetadata);
VORN_UNIT_KIND(LayerNotFound);
VORN_TEXT_KIND(LinkPathNotFound, path);
VORN_UNIT_KIND(LocalModifications);
VORN_UNIT_KIND(LockNotFound);
VORN_UNIT_KIND(LockNotOwned);
VORN_UNIT_KIND(MaxHistorySearchDepth);
VORN_TEXT_KIND(NotALayer, path);
VORN_TEXT_KIND(NotALink, path);
VORN_UNIT_KIND(NothingStaged);
VORN_TEXT_KIND(RepositoryAlreadyExists, path);
VORN_TEXT_KIND(RepositoryNotFound, repository);
VORN_TEXT_KIND(SharedStoreNotFound, path);
VORN_UNIT_KIND(TokenNotFound);
VORN_UNIT_KIND(MissingIdentity);
VORN_TEXT_KIND(InvalidAddress, address);

#undef VORN_UNIT_KIND
#undef VORN_TEXT_KIND

}  // namespace kinds

// A payload type of the catalogue (any type of namespace kinds).
template <class K>
concept KindType = requires {
  { K::kind } -> std::convertible_to<Kind>;
};

}  // namespace vorn::error_set
