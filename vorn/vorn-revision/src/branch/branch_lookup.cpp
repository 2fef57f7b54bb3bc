/*
 * Turns a branch specifier, a 32-digit hex id or a name, into a branch with its latest revision
 * and metadata hash. In load_branch the remote option uses only the server's answer and the local
 * option starts from local records; with neither, a local record wins and the server fills the
 * gap. Server answers pass through remote_branch_result in most paths, so that the server's "no"
 * stays distinct from a server that could not be asked. The same lookups, with the record writers,
 * are also packed into a BranchServices table whose callbacks report failures as repository errors
 * or as empty optionals.
 */
#include <cstring>

#include "facilities/text/hex.hpp"
#include "vorn-error-set/context_messages.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/branch/branch_metadata.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/branch/branch_update.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/mutable_upgrade.hpp"
#include "vorn-transport/call_frame.hpp"
#include "vorn-transport/revision_client.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;
namespace ctx = vorn::error_set::context::branch;
using facilities::text::hex_encode;

namespace {

// Exactly 32 characters that decode as hex give the 16 id bytes. A branch whose name happens to
// look like that is therefore taken as an id, and a 31-digit string is taken as a name.
std::optional<RepositoryId> id_of_specifier(std::string_view specifier) {
  if (specifier.size() != 32) return std::nullopt;
  RepositoryId id;
  if (!facilities::text::hex_decode_into(specifier, id)) return std::nullopt;
  return id;
}

// The first flag is false for what the server describes and true for what a local record backs, as
// in load_branch. The second carries the server's deleted flag.
LoadedBranch from_remote(const transport::RemoteBranchInfo& info) {
  return LoadedBranch{false, info.deleted, info.id, info.latest, info.metadata};
}

// The server's answer to a branch query: NotFound is exactly BranchNotFound of `missing`.
BranchResult<LoadedBranch> remote_branch_result(
    std::expected<transport::RemoteBranchInfo, es::TransportError>&& answer, std::string missing) {
  // Callers decide by the error kind, so only NotFound may turn into BranchNotFound; other
  // transport errors keep their own cause under the added context.
  if (answer) return from_remote(*answer);
  if (answer.error().kind() == es::Kind::NotFound)
    return std::unexpected(new_traced_error(std::move(missing)));
  return std::unexpected(error_with_context<es::BranchError>(
      std::move(answer.error()), "Failed to get information from remote"));
}

// Without a remote, BranchNotFound of `specifier` keeping the trace of why there is none.
// A remote that could not be reached is not the server's "no": its error is kept.
es::BranchError remote_unavailable(es::RemoteConnectionError&& why, std::string specifier) {
  if (why.kind() != es::Kind::NoRemote)
    return error_with_context<es::BranchError>(std::move(why),
                                               "remote unavailable for branch lookup");
  // The error is retagged rather than replaced so that its trace survives. Its kind is now
  // BranchNotFound, which is one a BranchError holds, so the conversion result is taken without a
  // check.
  es::TracedError erased = std::move(static_cast<es::TracedError&>(why))
                               .into_text_kind(es::kinds::BranchNotFound{std::move(specifier)});
  auto as_branch = es::try_from_erased<es::BranchError>(std::move(erased));
  return error_with_context<es::BranchError>(std::move(*as_branch),
                                             "remote unavailable for branch lookup");
}

es::RemoteConnectionError no_remote() {
  return es::RemoteConnectionError::make(es::kinds::NoRemote{});
}

std::expected<std::shared_ptr<RemoteConnection>, es::RemoteConnectionError> shared_connection(
    const Repository& r) {
  // Having no connection object and having one without a remote both end as NoRemote, which
  // remote_unavailable later turns into BranchNotFound.
  if (!r.connection || !r.connection->has_remote()) return std::unexpected(no_remote());
  return r.connection->connection();
}

// The remote half of a lookup: by id when `by_id` is set, else by the specifier's text.
BranchResult<LoadedBranch> load_remote_branch(const Repository& r, std::string_view specifier,
                                              std::optional<RepositoryId> by_id) {
  auto connection = shared_connection(r);
  if (!connection)
    return std::unexpected(
        remote_unavailable(std::move(connection.error()), std::string(specifier)));
  auto service = revision_service_of(**connection, r.repository_id);
  if (!service) return std::unexpected(std::move(service.error()));
  // The query carries either the id or the text, never both; the other argument is empty.
  auto answer = by_id ? transport::await_call((*service)->branch_get(*by_id, std::nullopt))
                      : transport::await_call((*service)->branch_get(std::nullopt, specifier));
  return remote_branch_result(std::move(answer), std::string(specifier));
}

// With no current execution context both options read as off, and load_branch takes its combined
// path.
bool call_option(std::uint8_t VornCallGlobals::*flag) {
  auto context = current_execution_context();
  return context && context->globals.*flag != 0;
}

es::RepositoryError to_repository(es::BranchError&& e) {
  return es::convert<es::RepositoryError>(std::move(e));
}

}  // namespace

BranchResult<std::shared_ptr<transport::RevisionClient>> revision_service_of(
    const RemoteConnection& connection, const RepositoryId& repository) {
  // The partition is the repository id copied byte for byte, so calls through this service address
  // that repository.
  storage::Partition partition;
  std::memcpy(partition.bytes.data(), repository.data(), 16);
  auto service = connection.revision_service(partition);
  if (!service) {
    return std::unexpected(error_with_context<es::BranchError>(
        es::TracedInternal::from_message("connection has no revision service"),
        ctx::failed_to_connect_to_remote_revision_service));
  }
  return service;
}

// There is no specifier text at this level, so a branch the server does not hold is reported by
// its id in hex.
BranchResult<LoadedBranch> fetch_remote_branch_info(const RemoteConnection& connection,
                                                    const RepositoryId& repository,
                                                    const RepositoryId& branch) {
  auto service = revision_service_of(connection, repository);
  if (!service) return std::unexpected(std::move(service.error()));
  return remote_branch_result(transport::await_call((*service)->branch_get(branch, std::nullopt)),
                              hex_encode(branch));
}

// Unlike fetch_remote_branch_info, a failed call comes back as BranchNotFound of the hex id
// whatever the transport error was.
BranchResult<es::Hash> fetch_remote_branch_latest(const RemoteConnection& connection,
                                                  const RepositoryId& repository,
                                                  const RepositoryId& branch) {
  auto service = revision_service_of(connection, repository);
  if (!service) return std::unexpected(std::move(service.error()));
  auto answer = transport::await_call((*service)->branch_get(branch, std::nullopt));
  if (!answer) return std::unexpected(new_traced_error(hex_encode(branch)));
  return answer->latest;
}

// This overload takes the connection from the repository. A repository without a remote fails here
// too, under the connection context rather than as BranchNotFound.
BranchResult<LoadedBranch> fetch_remote_branch_info(const Repository& r,
                                                    const RepositoryId& branch) {
  auto connection = shared_connection(r);
  if (!connection) {
    return std::unexpected(error_with_context<es::BranchError>(
        std::move(connection.error()), ctx::failed_to_connect_to_remote_revision_service));
  }
  return fetch_remote_branch_info(**connection, r.repository_id, branch);
}

// How strict a lookup is depends on the specifier. On the combined path, 32 hex digits known
// nowhere still succeed with a bare id, while an unknown name ends in the error from the server
// lookup. With the remote or local option, an unknown id is an error as well.
BranchResult<LoadedBranch> load_branch(const Repository& r, std::string_view specifier) {
  const std::optional<RepositoryId> as_id = id_of_specifier(specifier);
  if (call_option(&VornCallGlobals::remote)) return load_remote_branch(r, specifier, as_id);

  if (call_option(&VornCallGlobals::local)) {
    RepositoryId id;
    if (as_id) {
      id = *as_id;
    } else {
      auto resolved = resolve_branch_name(r, specifier);
      if (!resolved) {
        // A store failure carries this context already; a name without a record gets it here.
        if (resolved.error().kind() != es::Kind::BranchNotFound)
          return std::unexpected(std::move(resolved.error()));
        return std::unexpected(error_with_context<es::BranchError>(
            std::move(resolved.error()), "Failed to resolve branch name"));
      }
      id = *resolved;
    }
    // Under the local option the metadata record is what proves the branch exists, so its absence
    // is an error. A missing head only leaves latest zero.
    auto metadata = load_branch_value(r, "branch-metadata", id);
    if (!metadata) {
      return std::unexpected(error_with_context<es::BranchError>(
          std::move(metadata.error()), ctx::loading_branch_metadata_locally));
    }
    LoadedBranch out{true, false, id, {}, *metadata};
    // This reads the raw head record, so it neither asks the server nor restores a lost head. The
    // combined path below uses load_branch_head, which can do both.
    if (auto head = load_branch_value(r, "branch-head", id)) out.latest = *head;
    out.archived = branch_is_archived(r, id, *metadata, std::nullopt, {});
    return out;
  }

  RepositoryId id;
  if (as_id) {
    // An id is accepted without checking that such a branch exists; the steps below find out what
    // is known about it.
    id = *as_id;
  } else if (auto resolved = resolve_branch_id(r, specifier)) {
    id = *resolved;
  } else if (resolved.error().kind() != es::Kind::BranchNotFound) {
    // The server was asked and gave no answer: not its "no".
    return std::unexpected(std::move(resolved.error()));
  } else {
    // Unknown here: the server, by the text exactly as given.
    return load_remote_branch(r, specifier, std::nullopt);
  }
  // Only a local record makes the branch local: one the server describes comes with the
  // server's latest, not with a local head the working copy may never have had.
  if (auto metadata = load_branch_value(r, "branch-metadata", id)) {
    LoadedBranch out{true, false, id, {}, *metadata};
    if (auto head = load_branch_head(r, id)) out.latest = *head;
    out.archived = branch_is_archived(r, id, *metadata, std::nullopt, {});
    return out;
  }
  // Failures on this path are dropped, both in connecting and in the server's answer, because the
  // id alone is still a usable result.
  if (auto connection = shared_connection(r)) {
    if (auto remote = fetch_remote_branch_info(**connection, r.repository_id, id)) return remote;
  }
  // Success here means only that an id is known. The metadata and latest hashes are zero, so a
  // caller must test them before reading records through them.
  return LoadedBranch{false, false, id, {}, {}};
}

// Gets the metadata record from the local store, or else through the server's hash, which is then
// kept locally so that the next call finds it.
BranchResult<MetadataBytes> load_branch_metadata(const Repository& r, const RepositoryId& branch) {
  // The local attempt fails both when the hash is not recorded and when the record behind it
  // cannot be read, and either failure leads to the server. This error is kept, since it is what
  // the caller sees when the server cannot help.
  auto local = [&]() -> BranchResult<MetadataBytes> {
    auto hash = load_branch_value(r, "branch-metadata", branch);
    if (!hash) return std::unexpected(std::move(hash.error()));
    return read_branch_metadata(r, *hash);
  }();
  if (local) return local;
  auto connection = shared_connection(r);
  if (!connection) return local;
  auto remote = fetch_remote_branch_info(**connection, r.repository_id, branch);
  // A server record without metadata does not make the branch known here.
  if (!remote || remote->metadata == es::Hash{}) return local;
  // This lookup can write. Without write access the store step fails and the whole load returns
  // that error, even though the server did know the branch.
  if (auto s = store_branch_value(r, "branch-metadata", branch, remote->metadata); !s)
    return std::unexpected(std::move(s.error()));
  return read_branch_metadata(r, remote->metadata);
}

// The callbacks capture nothing and take the repository as an argument, so one table serves for
// different repositories.
BranchServices record_branch_services() {
  BranchServices s;
  s.upgrade_probes = record_upgrade_probes();
  s.find_branch_by_name = [](const Repository& r,
                             std::string_view name) -> std::optional<RepositoryId> {
    auto id = resolve_branch_name(r, name);
    // A deleted name keeps an entry with a zero id, so a zero id must read as no branch here.
    if (!id || *id == RepositoryId{}) return std::nullopt;
    return *id;
  };
  // Goes through load_branch and so follows the call's remote and local options. An id in hex can
  // come back without any record behind it.
  s.load_branch = [](const Repository& r, std::string_view text) -> RepositoryResult<RepositoryId> {
    auto loaded = load_branch(r, text);
    if (!loaded) return std::unexpected(to_repository(std::move(loaded.error())));
    return loaded->id;
  };
  s.write_branch_head = [](const Repository& r, const RepositoryId& branch,
                           const es::Hash& previous, const es::Hash& head,
                           bool clear_status) -> RepositoryResult<void> {
    auto w = write_branch_head(r, branch, previous, head, clear_status);
    if (!w) return std::unexpected(to_repository(std::move(w.error())));
    return {};
  };
  s.restore_name_to_id = [](const Repository& r, std::string_view name,
                            const RepositoryId& branch) -> RepositoryResult<void> {
    auto w = store_name_to_id(r, name, branch);
    if (!w) return std::unexpected(to_repository(std::move(w.error())));
    return {};
  };
  s.store_branch_last_sync = [](const Repository& r, const RepositoryId& branch,
                                const es::Hash& revision) -> RepositoryResult<void> {
    // The last-sync write reports nothing, so this callback returns success even when the value
    // was not stored.
    store_branch_last_sync(r, branch, revision);
    return {};
  };
  s.load_branch_head = [](const Repository& r,
                          const RepositoryId& branch) -> std::optional<es::Hash> {
    // Only the stored record counts here: a branch whose head record is lost gives an empty result
    // instead of being repaired.
    auto head = load_branch_value(r, "branch-head", branch);
    if (!head) return std::nullopt;
    return *head;
  };
  s.load_branch_metadata = [](const Repository& r,
                              const RepositoryId& branch) -> RepositoryResult<MetadataBytes> {
    auto m = load_branch_metadata(r, branch);
    if (!m) return std::unexpected(to_repository(std::move(m.error())));
    return std::move(*m);
  };
  // Three outcomes are kept apart: a value, an empty optional when the record is absent, and an
  // error when the store fails. Merging the last two would make a failing store look like a branch
  // without the record.
  s.load_branch_record =
      [](const Repository& r, std::string_view key,
         const RepositoryId& branch) -> RepositoryResult<std::optional<es::Hash>> {
    auto v = load_branch_value(r, key, branch);
    if (v) return std::optional<es::Hash>(*v);
    if (v.error().kind() == es::Kind::BranchNotFound) return std::optional<es::Hash>();
    return std::unexpected(to_repository(std::move(v.error())));
  };
  s.update_branch = [](const Repository& r, const BranchUpdate& u) -> RepositoryResult<void> {
    BranchUpdateRequest request;
    request.stack = u.parents;
    request.name = u.name;
    request.creator = u.creator;
    request.id = u.id;
    request.created = u.created_ms;
    request.dry_run = u.dry_run;
    request.create_in_links = u.create_in_links;
    auto made = update_branch(r, request);
    if (!made) return std::unexpected(to_repository(std::move(made.error())));
    return {};
  };
  // Every failure, whether of the anchor or of the metadata record, gives an empty optional. Only
  // the local store is consulted.
  s.current_branch_metadata = [](const Repository& r) -> std::optional<es::Hash> {
    auto anchor = load_current_anchor(r);
    if (!anchor) return std::nullopt;
    auto m = load_branch_value(r, "branch-metadata", anchor->branch);
    if (!m) return std::nullopt;
    return *m;
  };
  return s;
}

}  // namespace vorn::revision
