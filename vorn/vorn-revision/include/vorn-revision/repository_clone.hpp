#pragma once

#include <optional>
#include <utility>

#include "vorn-base/call_context.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/repository_open.hpp"

namespace vorn::revision {

struct CloneInitializeInputs {
  CreateRepositoryInputs create;  // `worktree` is the clone target
  WriteToken token;
  // The clone names a revision of its own: no branch information is fetched.
  bool names_own_revision = false;
};

template <class Info>
struct CloneInitialized {
  std::optional<Info> remote_branch;
  SharedRepository repository;
};

// The local half of a clone's initialization: creates the repository (stopping at the next
// step once `inputs.create.stop` fires), drops it, logs "Initialized repository on disk in
// {}" and opens it again with the clone's write token (without disk access for call-only
// stores; the clone's own mark of an incomplete clone does not refuse this open).
RepositoryResult<SharedRepository> clone_initialize_local(const CloneInitializeInputs& inputs);

// A clone's initialization: the create on disk and the fetch of the cloned branch's
// information from the remote run side by side; the first failure is the result (a failed
// fetch stops the create at its next step; a failed create cancels the fetch and does not wait
// for it). `fetch` is RepositoryResult<Info>() and runs inside the caller's call context.
template <class Info, class Fetch>
RepositoryResult<CloneInitialized<Info>> clone_initialize(CloneInitializeInputs inputs,
                                                          Fetch fetch) {
  namespace es = vorn::error_set;
  using Fetched = RepositoryResult<std::optional<Info>>;
  const facilities::runtime::CancellationToken stop = inputs.create.stop;
  std::optional<base::DetachingHandle<Fetched>> remote;
  if (!inputs.names_own_revision) {
    remote.emplace(base::spawn_in_call_context([fetch = std::move(fetch), stop]() -> Fetched {
      auto info = es::with_context<es::RepositoryError>(
          fetch(), "Failed to load repository state from remote");
      if (!info) {
        stop.cancel();
        return std::unexpected(std::move(info.error()));
      }
      return std::optional<Info>(std::move(*info));
    }));
  }
  auto local = clone_initialize_local(inputs);
  // A create stopped by the fetch reports the fetch's failure.
  if (!local && !stop.is_cancelled()) {
    if (remote) remote->cancel();
    return std::unexpected(std::move(local.error()));
  }
  CloneInitialized<Info> out;
  if (remote) {
    auto joined = remote->join();
    if (!joined) {
      return std::unexpected(es::traced_error_from_message<es::RepositoryError>(
          "Failed to load repository state from remote"));
    }
    if (!*joined) return std::unexpected(std::move(joined->error()));
    out.remote_branch = std::move(**joined);
  }
  if (!local) return std::unexpected(std::move(local.error()));
  out.repository = std::move(*local);
  return out;
}

}  // namespace vorn::revision
