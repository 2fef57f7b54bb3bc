/*
 * Turns a textual revision reference into a full signature hash. A reference is split at the first
 * '~' into a base and a number of steps back; the base is a whole signature, a branch with a
 * revision, or a hex prefix, tried in that order. The lookup helpers answer a zero hash for
 * "nothing found", which run() turns into a not-found error before it follows parents. Each call
 * builds its own Resolution, so no lookup state is carried over, and the installer at the end
 * offers the same lookup through the access services.
 */
#include "vorn-revision/revision/revision_resolve.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "facilities/json/lossy_dump.hpp"
#include "facilities/text/hex.hpp"
#include "facilities/text/lowercase.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/body_installs.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/find/branch_point.hpp"
#include "vorn-revision/find/revision_find.hpp"
#include "vorn-revision/find/visited_revisions.hpp"
#include "vorn-revision/history/history_fetch.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/repository/access_services.hpp"
#include "vorn-revision/revision/reference_parse.hpp"
#include "vorn-revision/state/revision_state.hpp"
#include "vorn-storage/hash.hpp"

namespace vorn::revision {
namespace es = error_set;

namespace {

constexpr const char* kTarget = "vorn_revision::revision";

// Takes a callable instead of a string, so the message, often with hash conversions in it, is
// built only when debug logging is on.
template <class Text>
void debug(Text&& text) {
  if (base::log_level_enabled(base::kLogDebug)) base::vorn_log(base::kLogDebug, kTarget, text());
}

std::string hex(const RepositoryId& id) { return facilities::text::hex_encode(id); }

// True for an empty text too, so a reference such as "~2", with nothing before the tilde, goes on
// to partial_match and is refused there.
bool all_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

void emit_resolve_event(const Repository& repository, const RepositoryId& branch,
                        std::optional<std::string_view> revision, std::uint64_t number, bool remote,
                        bool local) {
  nlohmann::ordered_json e;
  e["repository"] = hex(repository.repository_id);
  e["branch"] = hex(branch);
  // The record holds a text: no revision goes out as "", and the two flags as 0 or 1.
  e["revision"] = revision ? std::string(*revision) : std::string();
  e["revisionNumber"] = number;
  e["remote"] = remote ? 1 : 0;
  e["local"] = local ? 1 : 0;
  emit_context_event("revisionResolve", facilities::json::dump_lossy(e));
}

// Null covers a missing connection object, a missing remote and a connection() that yields
// nothing. The caller then skips the remote step instead of reporting an error.
std::shared_ptr<RemoteConnection> shared_connection(const Repository& repository) {
  if (!repository.connection || !repository.connection->has_remote()) return nullptr;
  auto connection = repository.connection->connection();
  return connection ? *connection : nullptr;
}

// One resolution: the reference, where it may look, what it found.
class Resolution {
 public:
  // Only the low two bits of the scope count: 0 allows both places, 1 only the remote, 2 only the
  // local store, and 3 neither. The reference is copied, so the views that run() cuts from it stay
  // valid throughout.
  Resolution(const SharedRepository& repository, std::string_view reference,
             RevisionLookupScope scope, std::optional<std::uint32_t> limit)
      : repository_(repository),
        reference_(reference),
        remote_allowed_((scope & 3) == 0 || (scope & 3) == 1),
        local_allowed_((scope & 3) == 0 || (scope & 3) == 2),
        limit_(limit) {}

  std::expected<es::Hash, es::RevisionError> run() {
    const std::string_view whole = reference_;
    // "abc~3" gives base "abc" and offset 3, and "abc~" means offset 1. Without a tilde find
    // returns npos, so substr takes the whole text and the offset later counts as 0.
    const std::size_t tilde = whole.find('~');
    const std::string_view base = whole.substr(0, tilde);
    std::optional<std::uint64_t> offset;
    if (tilde != std::string_view::npos) {
      const std::string_view rest = whole.substr(tilde + 1);
      if (rest.empty()) {
        offset = 1;
      } else {
        auto parsed = revision_offset_or_not_found(parse_revision_offset(rest), rest, reference_);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        offset = *parsed;
      }
    }
    debug([&] {
      return "Resolving signature " + std::string(base) + ", offset " +
             (offset ? "Some(" + std::to_string(*offset) + ")" : std::string("None"));
    });
    std::expected<es::Hash, es::RevisionError> found;
    // Exactly 64 hex digits are parsed directly, with no search and no resolve event. Without an
    // offset the hash is returned without its state being read.
    if (base.size() == 64 && all_hex(base)) {
      auto direct =
          revision_signature_or_not_found(parse_revision_signature(base), base, reference_);
      if (!direct) return std::unexpected(std::move(direct.error()));
      debug([&] { return "Resolved direct hash signature: " + es::hash_to_text(*direct); });
      found = *direct;
    } else if (const std::size_t at = base.find('@'); at != std::string_view::npos) {
      // The first '@' divides the base, so "main@12" asks for number 12 on main and "@latest" for
      // the latest revision of the current branch.
      found = branch_relative(base.substr(0, at), base.substr(at + 1));
    } else if (!all_hex(base)) {
      return std::unexpected(not_found());
    } else {
      found = partial_match(base);
    }
    if (!found) return found;
    // Catches a direct reference of 64 zeros as well as the zero answer of the searches. It has to
    // precede step_back, which with 0 steps would return the zero hash as a success.
    if (storage::is_zero_hash(*found)) return std::unexpected(not_found());
    return step_back(*found, offset.value_or(0));
  }

 private:
  // The error carries the whole reference with its branch and offset, not just the part that
  // failed. The default argument records the place of the call.
  es::RevisionError not_found(std::source_location site = std::source_location::current()) const {
    return es::RevisionError::make(es::kinds::RevisionNotFound{reference_}, site);
  }

  std::expected<RepositoryId, es::RevisionError> current_branch() const {
    auto anchor = es::with_context<es::RevisionError>(load_current_anchor(*repository_),
                                                      "Failed deserializing anchor");
    if (!anchor) return std::unexpected(std::move(anchor.error()));
    return anchor->branch;
  }

  std::expected<es::Hash, es::RevisionError> partial_match(std::string_view prefix) {
    auto branch = current_branch();
    if (!branch) return std::unexpected(std::move(branch.error()));
    if (prefix.size() < 64) {
      emit_resolve_event(*repository_, *branch, prefix, 0, remote_allowed_, local_allowed_);
    }
    // Every branch search refuses an empty prefix and one above 64 digits.
    if (prefix.empty() || prefix.size() > 64) return es::Hash{};
    const auto limit = limit_ ? std::optional<std::uint64_t>(*limit_) : std::nullopt;
    auto match = find_revision_by_signature_any_branch(limit, repository_, prefix, *branch);
    if (!match) return es::Hash{};
    debug([&] { return "Resolved partial match revision " + es::hash_to_text(*match); });
    return *match;
  }

  std::expected<es::Hash, es::RevisionError> branch_relative(std::string_view branch_part,
                                                             std::string_view revision_part) {
    debug([&] {
      return "Resolving branch " + std::string(branch_part) + " signature " +
             std::string(revision_part);
    });
    RepositoryId branch{};
    if (branch_part.empty()) {
      auto current = current_branch();
      if (!current) return std::unexpected(std::move(current.error()));
      branch = *current;
    } else {
      auto loaded = es::with_context<es::BranchError>(load_branch(*repository_, branch_part),
                                                      "Invalid branch specifier");
      if (!loaded) {
        // The kind decides what the caller learns: an unknown branch becomes the ordinary
        // not-found error, an internal error is converted as it is, and other kinds also gain a
        // note that a branch was being resolved.
        if (loaded.error().kind() == es::Kind::BranchNotFound) return std::unexpected(not_found());
        if (loaded.error().kind() == es::Kind::Internal) {
          return std::unexpected(es::convert<es::RevisionError>(std::move(loaded.error())));
        }
        return std::unexpected(revision_branch_error_context(std::move(loaded.error())));
      }
      branch = loaded->id;
    }

    // A head that cannot be fetched or loaded stays unset and the lookup goes on with the other
    // one, so an unreachable remote does not rule out a local answer.
    std::optional<es::Hash> remote_head, local_head;
    if (remote_allowed_) {
      if (auto connection = shared_connection(*repository_)) {
        if (auto latest =
                fetch_remote_branch_latest(*connection, repository_->repository_id, branch)) {
          remote_head = *latest;
        }
      }
    }
    if (local_allowed_) {
      if (auto head = load_branch_head(*repository_, branch)) local_head = *head;
    }

    // Upper-casing lets "head" and "Latest" match; whatever is neither word has to parse as a
    // number.
    const std::string upper = facilities::text::unicode_uppercase(revision_part);
    es::Hash signature;
    if (upper == "LATEST" || upper == "HEAD") {
      signature = latest_of(remote_head, local_head);
    } else {
      auto number =
          revision_number_or_not_found(parse_revision_offset(revision_part), revision_part);
      if (!number) return std::unexpected(std::move(number.error()));
      signature = by_number(branch, *number, remote_head, local_head);
    }
    if (!storage::is_zero_hash(signature)) {
      debug([&] {
        return "Resolved to branch " + hex(branch) + " revision " + es::hash_to_text(signature);
      });
    }
    return signature;
  }

  std::expected<std::uint64_t, es::RevisionError> revision_number_or_not_found(
      ParsedOffset parsed, std::string_view part) const {
    if (parsed) return *parsed;
    debug([&] { return "Invalid revision number " + std::string(part) + ": " + parsed.error(); });
    return std::unexpected(not_found());
  }

  // With two different heads, the branch point tells which is further on: an empty second list
  // with a non-empty first one means only the remote has revisions beyond it, so the remote wins.
  // If local is ahead, both have diverged, or the branch point cannot be found, local wins. With
  // one usable head that one is taken, and with none the result is zero.
  es::Hash latest_of(const std::optional<es::Hash>& remote, const std::optional<es::Hash>& local) {
    const bool remote_usable = remote && !storage::is_zero_hash(*remote);
    const bool local_usable = local && !storage::is_zero_hash(*local);
    if (remote_usable && local_usable && *remote != *local) {
      auto point = find_branch_point(repository_, *remote, *local);
      if (!point) {
        debug([&] {
          return "Failed to find branch point between local " + es::hash_to_text(*local) +
                 " and remote " + es::hash_to_text(*remote) +
                 ", falling back to local: " + point.error().to_string();
        });
        return *local;
      }
      if (point->second.empty() && !point->first.empty()) {
        debug([&] {
          return "Remote latest " + es::hash_to_text(*remote) + " is ahead of local latest " +
                 es::hash_to_text(*local) + " and convergent, using remote";
        });
        return *remote;
      }
      return *local;
    }
    if (local_usable) return *local;
    if (remote_usable) return *remote;
    return {};
  }

  es::Hash by_number(const RepositoryId& branch, std::uint64_t number,
                     const std::optional<es::Hash>& remote, const std::optional<es::Hash>& local) {
    emit_resolve_event(*repository_, branch, std::nullopt, number, remote_allowed_, local_allowed_);
    // The server is asked first; a missing service, a failed call or a page without the number
    // falls through to the search from the heads.
    if (remote_allowed_) {
      if (auto service = repository_revision_service(*repository_)) {
        auto page = transport::await_call(
            (*service)->revision_list(transport::ByBranchNumber{branch, number}));
        if (page) {
          const auto& items = page->items;
          // The binary search relies on the page being sorted by ascending number. It returns the
          // first entry not below the target, so with 10 and 12 listed a search for 11 lands on
          // 12, and the equality test rejects it.
          auto it = std::lower_bound(
              items.begin(), items.end(), number,
              [](const transport::RemoteRevision& r, std::uint64_t n) { return r.number < n; });
          std::optional<es::Hash> listed;
          if (it != items.end() && it->number == number) {
            listed = it->signature;
            debug([&] { return "response revision " + es::hash_to_text(*listed); });
          }
          store_remote_state_data(*repository_, items);
          if (listed) return *listed;
        }
      }
    }
    // The remote head comes first, so if the number is found from both heads, the remote's
    // revision is returned.
    for (const auto* head : {&remote, &local}) {
      if (!*head || storage::is_zero_hash(**head)) continue;
      if (auto found = find_revision_by_number(repository_, branch, **head, number)) return *found;
    }
    return {};
  }

  // Each step reads the state of the current signature and moves to the parent recorded there. If
  // C has parent B, and B has the first revision A, 2 steps from C give A and 3 meet the zero
  // hash, reported as not found. With 0 steps the input comes back without a read.
  std::expected<es::Hash, es::RevisionError> step_back(es::Hash signature, std::uint64_t steps) {
    // A stored parent chain may loop back on itself; a count that large would never end.
    VisitedRevisions visited;
    for (std::uint64_t k = 0; k < steps; ++k) {
      // Checked before the read, so a chain A, B, A stops with an error when a further step is due
      // from the second A.
      if (!visited.first_visit(signature)) {
        return std::unexpected(es::RevisionError::from_string(history_loop_message(signature)));
      }
      auto state = read_state_data(state_content_address(signature), *repository_);
      if (!state) return std::unexpected(es::convert<es::RevisionError>(std::move(state.error())));
      signature = current_revision_signature(**state);
      if (storage::is_zero_hash(signature)) return std::unexpected(not_found());
    }
    return signature;
  }

  SharedRepository repository_;
  std::string reference_;
  bool remote_allowed_;
  bool local_allowed_;
  std::optional<std::uint32_t> limit_;
};

}  // namespace

std::expected<es::Hash, es::RevisionError> resolve_revision_ref(
    const SharedRepository& repository, std::string_view reference, RevisionLookupScope scope,
    std::optional<std::uint32_t> search_limit) {
  return Resolution(repository, reference, scope, search_limit).run();
}

es::RevisionError revision_branch_error_context(es::BranchError error) {
  auto converted = es::convert<es::RevisionError>(std::move(error));
  converted.push_location(es::Location::at(
      std::source_location::current(), es::SharedText::copy_of("resolving branch for revision")));
  return converted;
}

void install_revision_resolution() {
  // The current set is taken, one entry replaced and the set put back, so services installed
  // earlier stay in place.
  AccessServices services = access_services();
  services.resolve_revision = [](const SharedRepository& repository, std::string_view text,
                                 std::optional<std::uint32_t> limit,
                                 RevisionLocation location) -> RepositoryResult<es::Hash> {
    // The cast carries the numeric value over unchanged, so RevisionLocation must number its
    // values as the Resolution constructor reads them: 0 for both, 1 for remote, 2 for local.
    auto resolved =
        resolve_revision_ref(repository, text, static_cast<RevisionLookupScope>(location), limit);
    if (!resolved)
      return std::unexpected(es::convert<es::RepositoryError>(std::move(resolved.error())));
    return *resolved;
  };
  set_access_services(std::move(services));
}

}  // namespace vorn::revision
