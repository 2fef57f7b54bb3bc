/*
 * Gives each error set a compile-time description: a name and a 64-bit mask with one bit per kind
 * it may hold. SetId is both the template argument that picks an ErrorSet type and the row index
 * into kSetTable, so the enumerators and the table rows must stay in the same order. set_info
 * reads the row, set_mask adds the Internal bit that the rows leave out, and set_type_id turns the
 * same id into an error identity.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorn-error-set/kind.hpp"

namespace vorn::error_set {

// Every error set of the library. Bare is the error of the few operations without a set of
// their own: a traced Internal and nothing else.
enum class SetId : std::uint8_t {
  // Value 0, whose row is named "TracedInternal" and has an empty mask, so set_mask yields the
  // Internal bit alone. replace_error and replace_error_info compare against this id to choose how
  // the dropped error's debug text is logged.
  Bare,
  RepositoryError,
  BranchError,
  RevisionInfoError,
  RevisionDiffError,
  RevisionHistoryError,
  HistoryError,
  ArgumentError,
  FilesystemOperationError,
  MergeError,
  BranchCreateError,
  BranchInfoError,
  CommitError,
  LinkError,
  BranchPushError,
  BranchResetError,
  RealizeError,
  FileResetError,
  FileDirtyError,
  // The one set whose row adds InvalidAddress; kFull stops one bit short of it.
  FileWriteError,
  ImmutableDataError,
  FragmentStoreError,
  DependencyResolutionError,
  StageError,
  UnstageError,
  StatusError,
  StateError,
  LayerError,
  MetadataError,
  SharedStoreError,
  RepositoryCloneError,
  AuthLoginError,
  RemoteConnectionError,
  PathError,
  StoreError,
  LocalStoreError,
  ImmutableStoreOpenError,
  AnchorError,
  NodeNameError,
  RepositoryCreateError,
  CredentialError,
  // Value 41, the last index of the 42-row table. A new set needs an enumerator, a row at the same
  // position and a larger array size; if only the size grows, the extra row is value-initialized
  // to an empty name and no kinds.
  RevisionError,
};

// A set's name and the kinds it declares besides Internal, which every set holds.
struct SetInfo {
  std::string_view name;
  // Internal is absent here, so test membership against set_mask rather than this field.
  KindMask kinds;
};

namespace set_kinds {
using K = Kind;
// Bits 0 to 43; InvalidAddress (bit 44) and Internal (bit 45) stay out.
inline constexpr KindMask kFull = kCatalogueMask;
inline constexpr KindMask kTransport =
    kinds_mask(K::Disconnected, K::Maintenance, K::NoRemote, K::NotAuthenticated, K::NotAuthorized,
               K::NotFound, K::NotSupported, K::Oversized, K::SlowDown);
// The nine kTransport kinds plus AddressNotFound, PayloadNotFound and NotConnected.
inline constexpr KindMask kStorage =
    kinds_mask(K::AddressNotFound, K::PayloadNotFound, K::Disconnected, K::Maintenance, K::NoRemote,
               K::NotAuthenticated, K::NotAuthorized, K::NotConnected, K::NotFound, K::NotSupported,
               K::Oversized, K::SlowDown);
// Contains all of kStorage and adds six kinds about arguments, paths, files, nodes, links and
// write access.
inline constexpr KindMask kMetadata =
    kinds_mask(K::InvalidArguments, K::FileNotFound, K::Oversized, K::NodeNotFound, K::LinkNotFound,
               K::NotFound, K::WriteRequired, K::InvalidPath, K::AddressNotFound,
               K::PayloadNotFound, K::Disconnected, K::SlowDown, K::Maintenance, K::NoRemote,
               K::NotAuthenticated, K::NotAuthorized, K::NotConnected, K::NotSupported);
// kStore plus SharedStoreNotFound and InvalidPath; like kStore it has no NotConnected.
inline constexpr KindMask kSharedStore =
    kinds_mask(K::SharedStoreNotFound, K::AddressNotFound, K::Disconnected, K::InvalidPath,
               K::Maintenance, K::NoRemote, K::NotAuthenticated, K::NotAuthorized, K::NotFound,
               K::NotSupported, K::Oversized, K::PayloadNotFound, K::SlowDown);
// kStorage without NotConnected, which leaves eleven kinds.
inline constexpr KindMask kStore = kinds_mask(
    K::AddressNotFound, K::PayloadNotFound, K::SlowDown, K::Oversized, K::NotFound, K::Disconnected,
    K::NotAuthorized, K::NotAuthenticated, K::Maintenance, K::NoRemote, K::NotSupported);
// A subset of kMetadata that keeps Disconnected but drops kinds such as Maintenance, NotAuthorized
// and SlowDown.
inline constexpr KindMask kLocalStore = kinds_mask(
    K::WriteRequired, K::NodeNotFound, K::LinkNotFound, K::NotFound, K::FileNotFound, K::Oversized,
    K::InvalidPath, K::AddressNotFound, K::PayloadNotFound, K::Disconnected);
inline constexpr KindMask kAuthLogin = kTransport | kind_bit(K::TokenNotFound);
}  // namespace set_kinds

// Membership of every set, indexed by SetId.
inline constexpr std::array<SetInfo, 42> kSetTable{{
    {"TracedInternal", 0},
    {"RepositoryError", set_kinds::kFull},
    {"BranchError", set_kinds::kFull},
    {"RevisionInfoError", set_kinds::kFull},
    {"RevisionDiffError", set_kinds::kFull},
    {"RevisionHistoryError", set_kinds::kFull},
    {"HistoryError", set_kinds::kFull},
    {"ArgumentError", kind_bit(Kind::InvalidArguments)},
    {"FilesystemOperationError", kind_bit(Kind::InvalidArguments)},
    {"MergeError", set_kinds::kFull},
    {"BranchCreateError", set_kinds::kFull},
    {"BranchInfoError", set_kinds::kFull},
    {"CommitError", set_kinds::kFull},
    {"LinkError", set_kinds::kFull},
    {"BranchPushError", set_kinds::kFull},
    {"BranchResetError", set_kinds::kFull},
    {"RealizeError", set_kinds::kFull},
    {"FileResetError", set_kinds::kFull},
    {"FileDirtyError", set_kinds::kFull},
    {"FileWriteError", set_kinds::kFull | kind_bit(Kind::InvalidAddress)},
    {"ImmutableDataError", set_kinds::kStorage},
    {"FragmentStoreError", set_kinds::kStorage},
    {"DependencyResolutionError", set_kinds::kFull},
    {"StageError", set_kinds::kFull},
    {"UnstageError", set_kinds::kFull},
    {"StatusError", set_kinds::kFull},
    {"StateError", set_kinds::kFull},
    {"LayerError", set_kinds::kFull},
    {"MetadataError", set_kinds::kMetadata},
    {"SharedStoreError", set_kinds::kSharedStore},
    {"RepositoryCloneError", set_kinds::kFull},
    {"AuthLoginError", set_kinds::kAuthLogin},
    {"RemoteConnectionError", set_kinds::kTransport},
    {"PathError", kind_bit(Kind::InvalidPath)},
    {"StoreError", set_kinds::kStore},
    {"LocalStoreError", set_kinds::kLocalStore},
    {"ImmutableStoreOpenError", kind_bit(Kind::NotSupported)},
    {"AnchorError", kinds_mask(Kind::InvalidArguments, Kind::WriteRequired)},
    {"NodeNameError", kinds_mask(Kind::InvalidArguments, Kind::Oversized)},
    {"RepositoryCreateError", set_kinds::kFull},
    {"CredentialError", kind_bit(Kind::TokenNotFound)},
    {"RevisionError", set_kinds::kFull},
}};

// The index is not range-checked, so `id` must be a declared enumerator: ArgumentError, value 7,
// reads the eighth row.
constexpr const SetInfo& set_info(SetId id) { return kSetTable[static_cast<std::size_t>(id)]; }

// The kinds a set holds, Internal included.
constexpr KindMask set_mask(SetId id) { return set_info(id).kinds | kind_bit(Kind::Internal); }

// Identity of a whole set value carried as an error of its own.
constexpr TypeId set_type_id(SetId id) {
  // The high half differs from the one in kind_type_id, so a set and a kind never compare equal
  // whatever their low halves. The low half is the enumerator value, so reordering SetId changes
  // these identities.
  return TypeId{0x766f726e2d736574ULL, static_cast<std::uint64_t>(id)};
}

}  // namespace vorn::error_set
