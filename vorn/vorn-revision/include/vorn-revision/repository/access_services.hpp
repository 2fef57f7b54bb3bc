#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "vorn-error-set/address.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/revision_state.hpp"
#include "vorn-revision/util/path/shared_path.hpp"

namespace vorn::revision {

// Where a revision text is looked for first.
enum class RevisionLocation : std::uint8_t { Either = 0, Remote = 1, LocalOnly = 2 };

// What the revision sync moves the working copy with.
struct SyncRevisionArgs {
  error_set::Hash revision;  // sent as 64 hexadecimal digits
  bool forward_changes = false;
  bool reset = false;
  // The branch the working copy stands on once it holds the revision (see SyncArgs::branch).
  std::optional<RepositoryId> branch;
};

// What repository access needs of the revision resolution, the revision sync and the layer
// sync, which live with those operations. Registered once by that code; tests register their
// own. An absent member is a step that cannot run: it fails with "{step} is not available".
struct AccessServices {
  // A revision text (signature, prefix, branch specifier) to its 32-byte signature.
  std::function<RepositoryResult<error_set::Hash>(const SharedRepository&, std::string_view text,
                                                  std::optional<std::uint32_t> search_limit,
                                                  RevisionLocation location)>
      resolve_revision;
  // Moves the instance's working copy to a revision.
  std::function<RepositoryResult<void>(const SharedRepository&, const SyncRevisionArgs&)>
      sync_revision;
  // Brings a layer's content in the working tree from `current` to `target`.
  std::function<RepositoryResult<void>(const SharedRepository& layer, const SharedPath& target_path,
                                       const SharedPath& source_path, const SharedState& current,
                                       const SharedState& target, bool reset)>
      sync_layer;
};
void set_access_services(AccessServices services);
AccessServices access_services();

// The signature of a revision text: the registered resolution, else (nothing registered)
// a text of 64 hexadecimal digits taken as the signature itself.
RepositoryResult<error_set::Hash> resolve_revision_text(const SharedRepository& repository,
                                                        std::string_view text,
                                                        std::optional<std::uint32_t> search_limit,
                                                        RevisionLocation location);

// The same with the running call's search limit, looked for only locally when the call is
// offline or local, only remotely when it is remote, else in both.
RepositoryResult<error_set::Hash> resolve_revision_in_call(const SharedRepository& repository,
                                                           std::string_view text);

}  // namespace vorn::revision
