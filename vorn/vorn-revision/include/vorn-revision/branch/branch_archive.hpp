#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/remote_connection.hpp"
#include "vorn-revision/repository.hpp"

// Archiving a branch: its name stops leading to it in a repository (the name-to-id record is
// deleted; its metadata, head and revisions stay), and the server deletes it. Log target
// "vorn::branch".
namespace vorn::revision {

// The branch the instance's current anchor names: nothing when no anchor was ever stored
// (neither the store entry nor the older "current" file), the read error when one cannot be
// read. Context "Failed to deserialize current revision anchor".
BranchResult<std::optional<RepositoryId>> archive_current_branch(const Repository& repository);

// How a local archive ended. `refused` is set when a check stopped it before the name was
// looked at: the current, a protected, the default or a root branch, or a record those checks
// need (anchor, branch metadata, repository metadata) that exists but cannot be read. The
// branch must then stay on the server too.
struct LocalArchive {
  BranchResult<void> result;
  bool refused = false;
};

// The local archive in one repository, refusals in this order: DeleteCurrent (hex id),
// DeleteProtected (display name: the metadata's "name", else the hex id), DeleteDefault (the
// repository's default branch, or a branch without parent), then BranchNotFound (no metadata
// or no name: the hex id; the name now mapped to another branch: the name), the name lookup's
// failure, WriteRequired, "Failed to delete name-to-id mapping". On success the name record
// is gone and, unless the handle was reached through a link or as a layer, the event
// "branchArchive" {"name"} is sent.
LocalArchive archive_branch_local(const Repository& repository, const RepositoryId& branch);

// Asks the server of `repository` to delete the branch. "Failed to connect to remote revision
// service" without a revision service; the server's NotFound is BranchNotFound with the hex id
// (trace message "branch missing on remote"); other failures under "Failed to delete branch
// on remote".
BranchResult<void> archive_branch_remote(const RemoteConnection& connection,
                                         const RepositoryId& repository,
                                         const RepositoryId& branch);

// Both steps in every repository of the list, in order; the remote step only when the running
// call is not `local`, the repository has a usable connection and the local step was not
// refused. BranchNotFound is dropped silently, every other failure becomes an "error" event.
// Never fails.
void archive_branch_in_repositories(const std::vector<SharedRepository>& repositories,
                                    const RepositoryId& branch);

// Which further repositories an archive visits: none, all, or the one named by its path.
struct RepositorySelection {
  enum class Kind : std::uint8_t { None, All, Named };
  Kind kind = Kind::None;
  std::string name;
  friend bool operator==(const RepositorySelection&, const RepositorySelection&) = default;
};

// An empty text and a zero flag select none, a zero flag with a text that path, a flag alone
// all; both at once are "invalid arguments: <text field> and <flag field> cannot both be set".
BranchResult<RepositorySelection> parse_repository_selection(std::string_view text,
                                                             std::uint8_t flag,
                                                             std::string_view text_field,
                                                             std::string_view flag_field);

struct BranchArchiveRequest {
  std::string branch;
  std::string layer;
  std::uint8_t include_layers = 0;
  std::string link;
  std::uint8_t include_links = 0;
};

// Archives the branch by name in `repository`, on its server and in the selected layers and
// linked repositories. Refusals and failures of the local and the further repositories are
// "error" events; the current branch (or an unreadable anchor) is refused before anything
// runs, and a refused local archive keeps the server's branch. Ends the call at once: the
// branch lookup, a selection conflict, "Failed to list layers", "Path is not a layer: ",
// "Failed to list links" (every linked
// repository: list_links), "Failed to resolve link" (a named link with DisableAutoFollow is
// "invalid arguments: link at <path> does not follow the parent's branches"). Otherwise a
// failed local archive is "branch not found: <hex id>", then a server failure other than no
// remote or no such branch, else success.
BranchResult<void> archive_branch_by_name(const SharedRepository& repository,
                                          const BranchArchiveRequest& request);

}  // namespace vorn::revision
