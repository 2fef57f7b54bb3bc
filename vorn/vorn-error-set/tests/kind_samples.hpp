/*
 * Builds sample errors that tests compare with expected codes and texts. A switch over the kind
 * picks the payload, and the macros produce the many cases that carry nothing or a single text,
 * while kinds with structured payloads are written out. Each result is a FileWriteError, so one
 * return type serves the whole catalogue.
 */
#pragma once

#include "vorn-error-set/error_sets.hpp"

namespace vorn::error_set::test {

// Builds a FileWriteError (which holds every catalogue kind and InvalidAddress) of `kind`,
// with the text payload "P" where the kind has one.
inline FileWriteError make_kind(Kind kind) {
  // The text forms expected by the tests depend on these bytes: 0xab first in the hash and 0x01
  // last in the context, zeros elsewhere. A reversed or truncated rendering would therefore show.
  Hash hash;
  hash.bytes[0] = 0xab;
  Address address{hash, Context{}};
  address.context.bytes[15] = 0x01;
  switch (kind) {
#define UNIT(N) \
  case Kind::N: \
    return FileWriteError::make(kinds::N{});
#define TEXT(N) \
  case Kind::N: \
    return FileWriteError::make(kinds::N{"P"});
    UNIT(NodeNotFound)
    UNIT(LinkNotFound)
    UNIT(NotFound)
    TEXT(RevisionNotFound)
    UNIT(WriteRequired)
    TEXT(Oversized)
    TEXT(InvalidArguments)
    TEXT(InvalidPath)
    case Kind::InvalidNodeHierarchy:
      // Three different numbers, so that exchanged fields would change the text.
      return FileWriteError::make(kinds::InvalidNodeHierarchy{7, 3, 5});
    case Kind::AddressNotFound:
      return FileWriteError::make(kinds::AddressNotFound{address});
      UNIT(Disconnected)
      UNIT(Maintenance)
      UNIT(NoRemote)
      UNIT(NotAuthenticated)
      UNIT(NotAuthorized)
      TEXT(NotConnected)
      TEXT(NotSupported)
    case Kind::PayloadNotFound:
      return FileWriteError::make(kinds::PayloadNotFound{hash});
      UNIT(SlowDown)
      UNIT(AlreadyLinked)
      UNIT(BranchAdvanced)
      TEXT(BranchAlreadyExists)
      TEXT(BranchNotFound)
      TEXT(Conflict)
      TEXT(DeleteCurrent)
      TEXT(DeleteDefault)
      TEXT(DeleteProtected)
      UNIT(Divergent)
      TEXT(FileNotFound)
      UNIT(IdenticalMetadata)
      UNIT(LayerNotFound)
      TEXT(LinkPathNotFound)
      UNIT(LocalModifications)
      UNIT(LockNotFound)
      UNIT(LockNotOwned)
      UNIT(MaxHistorySearchDepth)
      TEXT(NotALayer)
      TEXT(NotALink)
      UNIT(NothingStaged)
      TEXT(RepositoryAlreadyExists)
      TEXT(RepositoryNotFound)
      TEXT(SharedStoreNotFound)
      UNIT(TokenNotFound)
      UNIT(MissingIdentity)
      TEXT(InvalidAddress)
    case Kind::Internal:
      // Internal is made from a message instead of a kinds payload, and the message becomes its
      // source.
      return FileWriteError::from_message("P");
#undef UNIT
#undef TEXT
  }
  // Reached only when the value matches no case above; it also gives the function a return on that
  // path.
  return FileWriteError::from_message("unreachable");
}

}  // namespace vorn::error_set::test
