#include "vorn-revision/branch/branch_update.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "facilities/runtime/task_set.hpp"
#include "facilities/runtime/thread_pool.hpp"
#include "facilities/text/hex.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/context_messages.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/branch/branch_metadata.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/link/link_registry.hpp"
#include "vorn-revision/repository_metadata.hpp"
#include "vorn-revision/state/revision_state.hpp"
#include "vorn-revision/util/task_failure.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;
namespace ctx = vorn::error_set::context::branch;
namespace rt = facilities::runtime;
using facilities::text::hex_encode;

namespace {

constexpr std::string_view kTarget = "vorn_revision::branch";

void log_at(std::uint32_t level, const std::string& message) {
  if (base::log_level_enabled(level)) base::vorn_log(level, kTarget, message);
}

es::BranchError invalid(std::string_view message,
                        std::source_location site = std::source_location::current()) {
  return es::BranchError::from_message(message, site);
}

es::BranchError already_exists(std::string name,
                               std::source_location site = std::source_location::current()) {
  return es::BranchError::make(es::kinds::BranchAlreadyExists{std::move(name)}, site);
}

bool is_zero(std::span<const std::uint8_t> bytes) {
  for (auto b : bytes)
    if (b != 0) return false;
  return true;
}

// A text of exactly 32 hex digits whose value is not zero reads as an id, never as a name.
bool is_id_text(std::string_view name) {
  RepositoryId id;
  if (name.size() != 32 || !facilities::text::hex_decode_into(name, id)) return false;
  return !is_zero(id);
}

std::string stack_text(std::span<const BranchParent> stack) {
  std::string out = "[";
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (i) out += ", ";
    out += hex_encode(stack[i].point.bytes) + "-" + hex_encode(stack[i].branch);
  }
  return out + "]";
}

void emit_branch_create(std::string_view name, const es::Hash& latest, bool is_commit) {
  nlohmann::ordered_json e;
  e["name"] = name;
  e["latest"] = hex_encode(latest.bytes);
  e["isCommit"] = is_commit;
  emit_context_event(kBranchCreateEvent,
                     e.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// A deleted branch whose metadata record is still there, under the requested name.
BranchResult<RepositoryId> restore_branch(const Repository& r, const BranchUpdateRequest& q,
                                          MetadataBytes metadata) {
  const std::string id_hex = hex_encode(q.id);
  std::string old_name;
  if (auto name = metadata_get_text(metadata, "name")) old_name = std::string(*name);
  bool rename = false;
  if (old_name.empty()) {
    log_at(base::kLogInfo,
           "Restoring branch with partial metadata as '" + q.name + "' (" + id_hex + ")");
    rename = true;
  } else if (old_name == q.name) {
    log_at(base::kLogInfo, "Restoring deleted branch '" + q.name + "' (" + id_hex + ")");
  } else {
    if (resolve_branch_id(r, old_name)) {
      log_at(base::kLogError,
             "Branch ID " + id_hex + " already exists under name '" + old_name + "'");
      return std::unexpected(already_exists(old_name));
    }
    log_at(base::kLogInfo,
           "Restoring deleted branch '" + old_name + "' as '" + q.name + "' (" + id_hex + ")");
    rename = true;
  }
  if (rename) {
    auto set = es::with_context<es::BranchError>(metadata_set_text(metadata, "name", q.name),
                                                 ctx::failed_to_update_branch_name_metadata);
    if (!set) return std::unexpected(std::move(set.error()));
  }
  auto patched = es::with_context<es::BranchError>(
      patch_branch_metadata(metadata, q.category, q.creator, q.created),
      "patching branch metadata");
  if (!patched) return std::unexpected(std::move(patched.error()));
  if (rename || *patched) {
    if (auto s = serialize_branch_metadata(r, q.id, metadata); !s)
      return std::unexpected(std::move(s.error()));
  }
  if (auto s = store_name_to_id(r, q.name, q.id); !s) return std::unexpected(std::move(s.error()));
  return q.id;
}

// Both parent checks side by side; the first failure to finish wins.
BranchResult<void> check_parents(const Repository& r, const BranchUpdateRequest& q) {
  if (q.stack.empty()) return {};
  rt::TaskSet<BranchResult<void>> checks(rt::blocking_pool());
  const std::vector<BranchParent> stack = q.stack;
  const RepositoryId id = q.id;
  checks.spawn([&r, stack, id] { return check_parent_category(r, stack, id); });
  checks.spawn([&r, stack] { return check_parent_revision(r, stack); });
  std::optional<es::BranchError> first;
  while (auto done = checks.join_next()) {
    if (first) continue;
    if (!*done) {
      first = task_failure<es::BranchError>(done->error(), "Task failed");
    } else if (!**done) {
      first = std::move((*done)->error());
    }
  }
  if (first) return std::unexpected(std::move(*first));
  return {};
}

// The branch in the linked repositories of the working state. Creating it there is not
// built yet: a working state with links is reported and its pins stay as they are, so the
// start revision is the first branch point's.
BranchResult<void> link_step(const Repository& r, const BranchUpdateRequest& q,
                             const es::Hash& latest) {
  auto states = load_anchored_states(r);
  if (states) {
    const SharedState& working = states->staged ? states->staged : states->current;
    if (working) {
      auto links =
          es::with_context<es::BranchError>(read_link_list(*working, r), "Failed to list links");
      if (!links) return std::unexpected(std::move(links.error()));
      if (!links->empty()) {
        log_at(base::kLogWarn, "Branch " + q.name + " is not created in the " +
                                   std::to_string(links->size()) + " linked repositories");
      }
    }
  }
  log_at(base::kLogDebug, "Created linked branches, new latest " + hex_encode(latest.bytes));
  return {};
}

}  // namespace

std::uint64_t now_unix_millis() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

BranchResult<void> check_parent_category(const Repository& r, std::span<const BranchParent> stack,
                                         const RepositoryId& branch) {
  if (stack.empty()) return {};
  const RepositoryId& parent = stack.front().branch;
  if (is_zero(parent)) {
    log_at(base::kLogError, "Branch cannot have zero parent");
    return std::unexpected(invalid("Invalid parent"));
  }
  if (parent == branch) {
    log_at(base::kLogError, "Branch cannot have itself as parent");
    return std::unexpected(invalid("Invalid parent"));
  }
  auto metadata = load_branch_metadata(r, parent);
  if (!metadata) {
    log_at(base::kLogWarn,
           "Could not get branch metadata to check for branch category, parent does not exist");
    return {};
  }
  auto category = metadata_get_text(*metadata, "category");
  if (category && *category == "personal") {
    log_at(base::kLogError, "Branch cannot have a personal branch as parent");
    return std::unexpected(invalid("Invalid parent"));
  }
  return {};
}

BranchResult<void> check_parent_revision(const Repository& r, std::span<const BranchParent> stack) {
  if (stack.empty() || stack.front().point != es::Hash{}) return {};
  auto address = load_repository_metadata_address(r);
  auto metadata =
      address ? load_repository_metadata(r, *address)
              : RepositoryResult<RepositoryMetadata>(std::unexpected(std::move(address.error())));
  if (!metadata) {
    return std::unexpected(
        es::with_context<es::BranchError>(
            std::move(metadata), "Failed to load repository metadata for parent validation")
            .error());
  }
  if (metadata->default_branch != stack.front().branch) {
    log_at(base::kLogError, "Zero parent revision but parent branch is not default branch");
    return std::unexpected(invalid("Invalid parent"));
  }
  return {};
}

BranchResult<RepositoryId> update_branch(const Repository& r, const BranchUpdateRequest& q) {
  // 1. The name.
  if (q.name.empty() || q.name.size() > kBranchNameLimit || is_id_text(q.name))
    return std::unexpected(invalid("Invalid name"));
  // 2. A name that belongs to a live branch is refused; a stale entry is overwritten below.
  if (auto existing = resolve_branch_id(r, q.name)) {
    if (find_branch_metadata(r, *existing)) {
      log_at(base::kLogDebug,
             "Branch name " + q.name + " already exists with ID " + hex_encode(*existing));
      return std::unexpected(already_exists(q.name));
    }
    log_at(base::kLogDebug, "Stale name mapping for " + q.name + " -> " + hex_encode(*existing) +
                                ", metadata missing");
  }
  // 3. An id whose metadata is still there is a deleted branch: restore it.
  if (auto hash = find_branch_metadata(r, q.id)) {
    if (auto metadata = read_branch_metadata(r, *hash))
      return restore_branch(r, q, std::move(*metadata));
  }
  // 5. A new branch.
  es::Hash latest = q.stack.empty() ? es::Hash{} : q.stack.front().point;
  if (auto checked = check_parents(r, q); !checked)
    return std::unexpected(std::move(checked.error()));
  if (!q.dry_run) {
    log_at(base::kLogDebug, "Creating branch " + q.name + " " + hex_encode(q.id) + " with stack " +
                                stack_text(q.stack) + " at signature " + hex_encode(latest.bytes));
    if (latest != es::Hash{} && q.create_in_links) {
      if (auto linked = link_step(r, q, latest); !linked)
        return std::unexpected(std::move(linked.error()));
    }
    MetadataBytes metadata;
    auto filled = es::with_context<es::BranchError>(
        populate_branch_metadata(metadata, q.id, q.name, q.category, q.creator, q.created, q.stack),
        "populating branch metadata");
    if (!filled) return std::unexpected(std::move(filled.error()));
    if (auto s = serialize_branch_metadata(r, q.id, metadata); !s)
      return std::unexpected(std::move(s.error()));
    if (auto s = store_name_to_id(r, q.name, q.id); !s)
      return std::unexpected(std::move(s.error()));
    if (auto s = write_branch_head(r, q.id, es::Hash{}, latest, false); !s)
      return std::unexpected(std::move(s.error()));
  }
  if (latest != es::Hash{}) emit_branch_create(q.name, latest, false);
  return q.id;
}

}  // namespace vorn::revision
