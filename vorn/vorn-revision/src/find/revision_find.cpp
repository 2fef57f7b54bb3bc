/*
 * Finds a revision by walking a branch's history from a start revision towards its ancestors. The
 * finders by number and by signature prefix pick a start with choose_start_revision and pass
 * walk_revision_history a small decider. The walk loads each state, asks the decider, and moves to
 * the parent until a match, a stop, an error or the zero hash that ends a history. The search over
 * any branch repeats the prefix search branch by branch. A search without a match ends in an
 * error, not in a zero hash.
 */
#include "vorn-revision/find/revision_find.hpp"

#include "facilities/text/lowercase.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/find/visited_revisions.hpp"
#include "vorn-revision/history/history_fetch.hpp"
#include "vorn-revision/immutable/cache_fill.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/metadata/metadata_blob.hpp"
#include "vorn-revision/remote_branch.hpp"

namespace vorn::revision {
namespace es = error_set;

namespace {

constexpr const char* kTarget = "vorn_revision::find";
constexpr std::uint32_t kBranchRecordKind = 2;

void info(const std::string& message) {
  if (base::log_level_enabled(base::kLogInfo)) base::vorn_log(base::kLogInfo, kTarget, message);
}

// The default argument is evaluated where fail is called, so the error names the caller's place
// and not this helper's.
es::TracedInternal fail(std::string_view message,
                        std::source_location site = std::source_location::current()) {
  return es::TracedInternal::from_message(message, site);
}

}  // namespace

// A limit of 3 lets three states be read; the fourth step fails before its state is touched, and a
// limit of 0 fails on the first. A zero start skips the loop and ends in "no revision found".
std::expected<es::Hash, es::TracedInternal> walk_revision_history(
    const SharedRepository& repository, const es::Hash& start, std::optional<std::uint64_t> limit,
    bool load_metadata, const WalkDecider& decide) {
  info("Find start revision " + es::hash_to_text(start));
  es::Hash cursor = start;
  std::uint64_t count = 0;
  VisitedRevisions visited;
  while (!storage::is_zero_hash(cursor)) {
    ++count;
    if (limit && count > *limit) return std::unexpected(fail("search limit reached"));
    // Checked before the read, so a history that leads A, B, A fails on its third step. Without a
    // limit it would otherwise go round for ever.
    if (!visited.first_visit(cursor)) {
      return std::unexpected(es::TracedInternal::from_string(history_loop_message(cursor)));
    }
    const Address address = state_content_address(cursor);
    // A failed fetch is not returned here: the read that follows decides whether the walk can go
    // on.
    if (!immutable_exists(*repository, address)) (void)load_revision_history(repository, cursor);
    auto state = es::with_context<es::TracedInternal>(read_state_data(address, *repository),
                                                      "deserializing state");
    if (!state) return std::unexpected(std::move(state.error()));
    std::optional<MetadataBytes> metadata;
    if (load_metadata) {
      auto read = es::with_context<es::TracedInternal>(
          read_metadata_blob(*repository, state_metadata_address(**state)),
          "deserializing metadata");
      if (!read) return std::unexpected(std::move(read.error()));
      metadata = std::move(*read);
    }
    // The decider gets a null pointer when no metadata was asked for. Otherwise the pointer is
    // into a local of this pass, so the decider must not keep it.
    switch (decide(**state, metadata ? &*metadata : nullptr)) {
      case WalkDecision::Found:
        info("Found matching revision " + es::hash_to_text(cursor) + " after " +
             std::to_string(count) + " iterations");
        return cursor;
      case WalkDecision::Continue:
        cursor = current_revision_signature(**state);
        continue;
      case WalkDecision::Stop:
        info("Revision " + es::hash_to_text(cursor) + " does not match, abort search");
        // The zero hash fails the loop's condition, so a stop gives the caller the same error as a
        // history that ran out.
        cursor = {};
        continue;
    }
  }
  info("Found NO matching revision after " + std::to_string(count) + " iterations");
  return std::unexpected(fail("no revision found"));
}

// Order of preference: the caller's start, the latest revision the remote reports, the locally
// stored head, and last the zero hash, which the walk turns into "no revision found".
es::Hash choose_start_revision(const Repository& repository, const RepositoryId& branch,
                               const es::Hash& start) {
  if (!storage::is_zero_hash(start)) return start;
  // A remote branch whose latest is zero counts as no answer and falls through to the local head.
  // Here the name info hides the logging helper.
  if (auto info = fetch_remote_branch_by_id(repository, branch);
      info && !storage::is_zero_hash(info->latest))
    return info->latest;
  if (auto load = branch_services().load_branch_head) {
    if (auto head = load(repository, branch)) return *head;
  }
  return {};
}

// Counts on numbers falling towards the older revisions. Looking for 5 from 7, the walk passes 7
// and 6 and returns 5; if the history went from 6 to 4, it would stop at 4 without loading
// anything older.
std::expected<es::Hash, es::TracedInternal> find_revision_by_number(
    const SharedRepository& repository, const RepositoryId& branch, const es::Hash& start,
    std::uint64_t number) {
  info("Find revision " + std::to_string(number));
  const es::Hash from = choose_start_revision(*repository, branch, start);
  return walk_revision_history(
      repository, from, std::nullopt, false,
      [number](const RevisionState& state, const MetadataBytes*) {
        const std::uint64_t n = state_revision_number(state);
        if (n == number) {
          info("Revision number " + std::to_string(n) + " match search number " +
               std::to_string(number) + " for revision " + es::hash_to_text(state_address(state)));
          return WalkDecision::Found;
        }
        if (n > number) return WalkDecision::Continue;
        info("Revision number " + std::to_string(n) + " less than search number " +
             std::to_string(number) + " for revision " + es::hash_to_text(state_address(state)));
        return WalkDecision::Stop;
      });
}

// Returns the match nearest the branch's start revision; the walk ends there, so older revisions
// with the same prefix are not looked for.
std::expected<es::Hash, es::TracedInternal> find_revision_by_signature(
    std::optional<std::uint64_t> limit, const SharedRepository& repository, std::string_view prefix,
    const RepositoryId& branch) {
  // An empty prefix would match the very first state, since every text starts with the empty one.
  if (prefix.empty()) return std::unexpected(fail("signature too short"));
  if (prefix.size() > 64) return std::unexpected(fail("signature too long"));
  const std::string lower = facilities::text::unicode_lowercase(prefix);
  const es::Hash from = choose_start_revision(*repository, branch, {});
  return walk_revision_history(
      repository, from, limit, false, [&lower](const RevisionState& state, const MetadataBytes*) {
        return es::hash_to_text(state_address(state)).starts_with(lower) ? WalkDecision::Found
                                                                         : WalkDecision::Continue;
      });
}

std::expected<std::vector<RepositoryId>, es::TracedInternal> list_local_branch_ids(
    const Repository& repository) {
  // A repository without a store gives an error, so that it can be told from a store that holds no
  // branches.
  if (!repository.mutable_store) {
    return std::unexpected(es::TracedInternal::from_message("Failed to list branches from store"));
  }
  auto stream = repository.mutable_store->list(repository.partition(), kBranchRecordKind);
  std::vector<RepositoryId> ids;
  while (auto entry = stream.recv()) {
    RepositoryId id;
    std::memcpy(id.data(), entry->value.bytes.data(), 16);
    ids.push_back(id);
  }
  return ids;
}

std::expected<std::vector<RepositoryId>, es::TracedInternal> list_remote_branches(
    const Repository& repository) {
  auto service = es::with_context<es::TracedInternal>(
      repository_revision_service(repository), "Failed to connect to remote revision service");
  if (!service) return std::unexpected(std::move(service.error()));
  auto list = es::with_context<es::TracedInternal>(transport::await_call((*service)->branch_list()),
                                                   "Failed to list branches on remote");
  if (!list) return std::unexpected(std::move(list.error()));
  std::vector<RepositoryId> ids;
  for (const auto& b : *list) ids.push_back(b.id);
  return ids;
}

// The limit holds for each branch by itself: with a limit of 100 and three branches, up to 300
// states may be read. Errors of the single searches are dropped, so a broken history on one branch
// does not keep the others from being tried, and the caller sees only "no revision found".
std::expected<es::Hash, es::TracedInternal> find_revision_by_signature_any_branch(
    std::optional<std::uint64_t> limit, const SharedRepository& repository, std::string_view prefix,
    const RepositoryId& preferred) {
  const RepositoryId none{};
  if (preferred != none) {
    if (auto found = find_revision_by_signature(limit, repository, prefix, preferred)) return found;
  }
  if (auto local = list_local_branch_ids(*repository)) {
    for (const auto& id : *local) {
      // The preferred branch was already searched above.
      if (id == preferred) continue;
      if (auto found = find_revision_by_signature(limit, repository, prefix, id)) return found;
    }
  }
  if (!repository->connection || !repository->connection->has_remote() ||
      !repository->connection->connection()) {
    return std::unexpected(fail("no revision found"));
  }
  auto remote = list_remote_branches(*repository);
  // A failed listing becomes an empty list, which leads to the common error below. The conditional
  // yields a temporary that the loop keeps alive while it runs.
  for (const auto& id : remote ? *remote : std::vector<RepositoryId>{}) {
    if (auto found = find_revision_by_signature(limit, repository, prefix, id)) return found;
  }
  return std::unexpected(fail("no revision found"));
}

}  // namespace vorn::revision
