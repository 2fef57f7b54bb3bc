/*
 * Works out from revision history whether either side of a conflicting pair already contains the
 * other side's change. For one direction it finds the revision where the first branch last
 * modified the file, then walks the file's history on the second branch, newest first, for a merge
 * from the first branch. The change counts as merged if the merged revision is at least as new as
 * that last modification. The full walk runs this check both ways over one read cache, whose maps
 * share a mutex. Walks stay bounded because each step must reach a lower revision number, and the
 * branch point ends the search.
 */
#include "vorn-revision/revision/history_walk.hpp"

#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "facilities/text/hex.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-revision/commit/history_weave.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/file_metadata_block.hpp"
#include "vorn-revision/state/state_data.hpp"

namespace vorn::revision {

namespace es = error_set;

namespace {

constexpr const char* kTarget = "vorn_revision::revision";
// Byte stride of a delta record; only its leading 32-bit node id is read here.
constexpr std::size_t kDeltaRecord = 12;

bool debug_on() { return base::log_level_enabled(base::kLogDebug); }
void debug(const std::string& message) { base::vorn_log(base::kLogDebug, kTarget, message); }
void warn(const std::string& message) {
  if (base::log_level_enabled(base::kLogWarn)) base::vorn_log(base::kLogWarn, kTarget, message);
}

// Both zero and kNoNode mean that there is no node, so ids must pass this test before they are
// used for a history lookup.
bool has_node(std::uint32_t node) { return node != 0 && node != kNoNode; }
std::uint64_t number(const RevisionState& s) { return state_revision_number(s); }
std::string address(const RevisionState& s) { return es::hash_to_text(state_address(s)); }
std::string id_text(const RepositoryId& id) { return facilities::text::hex_encode(id); }

// The node id the path leads to in the state, or nothing (resolution errors count as absent).
std::optional<std::uint32_t> node_at(std::string_view path, const RevisionState& state,
                                     const Repository& repository) {
  auto resolved = resolve_state_path(path, state, repository);
  if (!resolved) return std::nullopt;
  return resolved->node;
}

// The file-metadata entry of node `n`, or nothing when its block cannot be had.
std::optional<std::array<std::uint8_t, 128>> history_entry(HistoryReads& reads,
                                                           const RevisionState& state,
                                                           const Repository& repository,
                                                           std::uint32_t n) {
  // Metadata is grouped in blocks of 512 entries: node 1300 is entry 276 of block 2. A failed read
  // and a null block both come back as no entry.
  auto block = reads.metadata_block(repository, state, n / 512);
  if (!block || !*block) return std::nullopt;
  auto guard = (*block)->read();
  if (!guard->image) return std::nullopt;
  std::array<std::uint8_t, 128> out;
  const auto entry = guard->image->entry(n % 512);
  // Copying the 128 bytes while the guard is in scope lets the caller use the entry without
  // holding on to the block.
  std::memcpy(out.data(), entry.data(), out.size());
  return out;
}

bool delta_lists(const std::vector<std::uint8_t>& delta, std::uint32_t n) {
  // The bound skips a trailing partial record: with 30 bytes, the records at 0 and 12 are tested
  // and the last 6 bytes are ignored.
  for (std::size_t at = 0; at + kDeltaRecord <= delta.size(); at += kDeltaRecord) {
    if (load_u32(&delta[at]) == n) return true;
  }
  return false;
}

// The revision that last modified the tested change's file on its own branch.
std::expected<SharedState, es::StateError> last_modified(HistoryReads& reads,
                                                         const NodeChange& change,
                                                         const SharedState& base) {
  const std::string path(change.path.display());
  // Without a resulting node there is no file history to read, so the walk follows first parents
  // back until the path exists again. If revisions 9 and 8 lack the file and 7 has it, the answer
  // is 8, the revision where it disappeared.
  if (!has_node(change.to.node)) {
    if (debug_on()) debug("Find last modified revision without to state, iterate revisions");
    const Repository& repository = *change.from.repository;
    SharedState candidate = change.to.state;
    SharedState previous = change.to.state;
    auto at_base = [&] {
      if (debug_on()) {
        debug("Did not find node " + path + " last modified, using branch point revision " +
              address(*base) + " - " + std::to_string(number(*base)));
      }
      return base;
    };
    for (;;) {
      // The comparison is strict, so the branch point itself is still searched for the path before
      // the walk gives up and returns it.
      if (number(*candidate) < number(*base)) return at_base();
      if (auto node = node_at(path, *candidate, repository)) {
        if (debug_on()) {
          debug("Found " + path + " existing in revision " + address(*candidate) + " - " +
                std::to_string(number(*candidate)));
        }
        if (has_node(*node)) {
          if (debug_on()) {
            debug("Last modified " + path + " in parent revision " + address(*previous) + " - " +
                  std::to_string(number(*previous)));
          }
          return previous;
        }
      }
      // A zero parent hash marks the start of history, so the branch point is the answer here too.
      const es::Hash parent = read_state_parents(*candidate).first;
      if (parent == es::Hash{}) return at_base();
      auto next = reads.state(repository, parent);
      if (!next) return std::unexpected(std::move(next.error()));
      if (number(**next) >= number(*candidate)) {
        // A parent no older than its child would walk in circles.
        warn("Parent revision of " + address(*candidate) + " is not older, stopping at " +
             "branch point for " + path);
        return at_base();
      }
      // The newer revision has to be saved before stepping back, since it is the one returned once
      // the path is found.
      previous = candidate;
      candidate = *next;
    }
  }
  const SharedState& head = change.to.state;
  const Repository& repository = *change.to.repository;
  const std::uint32_t n = change.to.node;
  // A node listed in the head's own delta was changed by the head itself. A failed delta read is
  // treated as not listed, and the file history decides instead.
  if (auto delta = reads.delta_block(repository, *head); delta && delta_lists(**delta, n)) {
    if (debug_on()) {
      debug(path + " found last modified revision " + address(*head) + " -> " +
            std::to_string(number(*head)) + " (HEAD)");
    }
    return head;
  }
  if (debug_on()) debug(path + " not modified in HEAD, walk file history");
  auto entry = history_entry(reads, *head, repository, n);
  // Falling back to the head gives the newest possible modification. That makes the later merged
  // test harder to pass, so a read failure tends to leave the conflict standing instead of hiding
  // it.
  if (!entry) {
    warn("Failed to deserialize file metadata block when searching history for " + path);
    return head;
  }
  if (debug_on()) debug(path + " node history " + node_file_metadata_text(*entry));
  const NodeHistory history = NodeHistory::read(*entry);
  // The first revision in the head's entry is where this file's history continues, so it is taken
  // as the last modification when the head did not touch the file.
  auto found = reads.state(repository, history.revision[0]);
  if (!found) {
    warn("Failed to deserialize last modified state when searching history for " + path);
    return head;
  }
  if (debug_on()) {
    debug(path + " found last modified revision " + std::to_string(number(**found)) + " -> " +
          address(**found));
  }
  return *found;
}

}  // namespace

std::expected<SharedState, es::StateError> HistoryReads::state(const Repository& repository,
                                                               const es::Hash& signature) {
  // The repository is identified by its address, so the same object must stay in place while the
  // cache is used.
  const auto key = std::pair(&repository, signature.bytes);
  {
    std::lock_guard lock(mu_);
    if (auto it = states_.find(key); it != states_.end()) return it->second;
  }
  // The lock is not held during the read, so two threads may load the same state. try_emplace
  // keeps the first one stored and hands it to both. Failures are not stored, so a later call
  // tries again.
  auto read = read_state_data(state_content_address(signature), repository);
  if (!read) return read;
  std::lock_guard lock(mu_);
  return states_.try_emplace(key, std::move(*read)).first->second;
}

std::expected<std::shared_ptr<const std::vector<std::uint8_t>>, es::StateError>
HistoryReads::delta_block(const Repository& repository, const RevisionState& state) {
  {
    std::lock_guard lock(mu_);
    // The key is the address of the state, not its content. A state passed in must stay alive as
    // long as the cache is used, or another one at the same address would be given its block.
    if (auto it = deltas_.find(&state); it != deltas_.end()) return it->second;
  }
  auto read = read_delta_block(repository, state);
  if (!read) return std::unexpected(std::move(read.error()));
  auto block = std::make_shared<const std::vector<std::uint8_t>>(std::move(*read));
  std::lock_guard lock(mu_);
  return deltas_.try_emplace(&state, std::move(block)).first->second;
}

std::expected<FileMetadataBlockHandle, es::StateError> HistoryReads::metadata_block(
    const Repository& repository, const RevisionState& state, std::uint64_t index) {
  // As with delta blocks, the state is keyed by address, here joined with the block index, so
  // nodes 512 to 1023 of one state share one cached block.
  const auto key = std::pair(&state, index);
  {
    std::lock_guard lock(mu_);
    if (auto it = blocks_.find(key); it != blocks_.end()) return it->second;
  }
  auto read = get_file_metadata_block(state, repository, index);
  // A null block is passed on but not cached, so callers must test the handle as well as the
  // result.
  if (!read || !*read) return read;
  std::lock_guard lock(mu_);
  return blocks_.try_emplace(key, std::move(*read)).first->second;
}

std::expected<bool, es::StateError> check_change_merged(const RepositoryId& x,
                                                        const RepositoryId& y, const NodeChange& cx,
                                                        const NodeChange& cy,
                                                        const SharedState& base,
                                                        HistoryReads* shared) {
  HistoryReads own;
  // Without a cache from the caller, a local one still serves the repeated reads of this single
  // check.
  HistoryReads& reads = shared ? *shared : own;
  const std::string path(cx.path.display());
  if (debug_on()) debug(path + " find last modified source revision");
  // Part one: find the newest revision on branch x that touched the file. A merge into y has to
  // reach at least this revision to contain the change.
  auto modified = last_modified(reads, cx, base);
  if (!modified) return std::unexpected(std::move(modified.error()));
  const SharedState last = *modified;
  if (debug_on()) {
    debug(path + " last modified source " + id_text(x) + " revision " + address(*last) + " -> " +
          std::to_string(number(*last)));
    debug(path + " find last merged source " + id_text(x) + " -> target " + id_text(y) +
          " revision");
  }

  const std::string other_path(cy.path.display());
  const Repository& repository = *cy.to.repository;
  // Both stay empty until a search succeeds. An empty start state skips the history loop, and an
  // empty merged state gives the answer false.
  SharedState merged;
  SharedState v;
  std::uint32_t n = kNoNode;
  if (has_node(cy.to.node)) {
    v = cy.to.state;
    n = cy.to.node;
  } else {
    if (debug_on()) debug("Find last merged revision without to state, iterate revisions");
    SharedState candidate = cy.to.state;
    SharedState previous = cy.to.state;
    // Part two, when y has no resulting node: go back along first parents to a revision that still
    // has the path. The file walk then starts at the revision just after it, with the node id
    // found in the older one.
    for (;;) {
      if (auto node = node_at(other_path, *candidate, repository)) {
        if (debug_on()) {
          debug("Found " + other_path + " existing in revision " + address(*candidate) + " - " +
                std::to_string(number(*candidate)) + " for last merged");
        }
        if (has_node(*node)) {
          if (debug_on()) {
            debug("Using " + other_path + " parent revision " + address(*previous) + " - " +
                  std::to_string(number(*previous)) + " as last merged start revision");
          }
          v = previous;
          n = *node;
          break;
        }
      }
      // The path lookup comes before this test, so the branch point is searched too. Passing it
      // without a find means unmerged, not an error.
      if (number(*candidate) <= number(*base)) {
        if (debug_on())
          debug("Did not find node " + other_path + " last modified, no merged revision");
        break;
      }
      if (debug_on()) {
        debug("Node " + other_path + " not present in revision " + address(*candidate) + " - " +
              std::to_string(number(*candidate)) + " for last merged start, move to parent");
      }
      auto next = reads.state(repository, read_state_parents(*candidate).first);
      if (!next) return std::unexpected(std::move(next.error()));
      // Requiring a lower number at each step guarantees that the loop ends. A parent that breaks
      // the rule gives an unmerged answer with a warning, whereas a parent that cannot be read
      // fails the whole check.
      if (number(**next) >= number(*candidate)) {
        warn("Parent revision of " + address(*candidate) +
             " is not older, no merged revision for " + other_path);
        break;
      }
      previous = candidate;
      candidate = *next;
    }
  }

  // Part three: follow the file's own history on y from newest to oldest. The node id stays fixed
  // while the state changes, so each older state is asked for the entry of the same node.
  while (v) {
    // Merges at or before the branch point cannot contain changes made after it, so the search
    // ends there.
    if (number(*v) <= number(*base) || !has_node(n)) break;
    auto entry = history_entry(reads, *v, repository, n);
    if (!entry) {
      warn("Failed to deserialize file metadata block when walking source branch file history");
      break;
    }
    const NodeHistory e = NodeHistory::read(*entry);
    // A zero second revision means that this entry has one parent and is not a merge.
    if (e.revision[1] == es::Hash{}) {
      if (debug_on()) {
        debug(other_path + " revision " + std::to_string(number(*v)) + " node history " +
              node_file_metadata_text(*entry) + " is not a merge, continue search in branch node " +
              "history " + es::hash_to_text(e.revision[0]));
      }
    } else {
      if (debug_on()) {
        debug(other_path + " branch " + id_text(y) + " revision " + std::to_string(n) + " node " +
              address(*v) + " history is a merge, " + node_file_metadata_text(*entry) +
              " check if other parent " + es::hash_to_text(e.revision[1]) + " is from branch " +
              id_text(x));
      }
      auto other_parent = reads.state(repository, e.revision[1]);
      // Failing to read the other parent or its metadata only rules out this merge; the walk goes
      // on to older entries.
      if (!other_parent) {
        warn("Failed to deserialize other parent state " + es::hash_to_text(e.revision[1]));
      } else if (auto metadata = read_state_revision_metadata(repository, **other_parent);
                 !metadata) {
        warn("Failed to deserialize other parent state metadata");
      } else if (revision_metadata_branch(*metadata) == x) {
        if (debug_on()) {
          debug(other_path + " revision merged from branch " + id_text(x) + " revision " +
                address(**other_parent) + " -> " + std::to_string(number(**other_parent)));
        }
        // What is kept is the revision of x that was merged in, not the revision of y that did the
        // merging, so it can be compared with the last modification on x. The first match is the
        // newest merge, so older ones need not be read.
        merged = *other_parent;
        break;
      } else if (debug_on()) {
        debug(other_path + " revision " + address(**other_parent) + " -> " +
              std::to_string(number(**other_parent)) + " is NOT a merge from branch " + id_text(x));
      }
    }
    // The first revision continues the file's history on this side. Without it there is nowhere to
    // go, so a failed read ends the search, and with no merge found the result is unmerged.
    auto step = reads.state(repository, e.revision[0]);
    if (!step) {
      warn("Failed to deserialize state when walking source branch file history");
      break;
    }
    if (number(**step) >= number(*v)) {
      // An entry naming its own revision, or a newer one, would never reach the base.
      warn(other_path + " node history of revision " + std::to_string(number(*v)) +
           " names revision " + std::to_string(number(**step)) + ", no merged revision");
      break;
    }
    if (number(**step) < number(*base)) {
      if (debug_on()) {
        debug(other_path + " stop iterating revisions, reached revision " +
              std::to_string(number(**step)) + " < branch point modified revision " +
              std::to_string(number(*base)));
      }
      break;
    }
    if (debug_on()) {
      debug(other_path + " step to revision " + std::to_string(number(**step)) + " -> " +
            address(**step));
    }
    v = *step;
  }

  if (!merged) {
    if (debug_on())
      debug("Final change merge check for " + path + " is UNMERGED - no merged revision found");
    return false;
  }
  if (debug_on()) {
    debug(path + " last merged from source " + id_text(x) + " into target " + id_text(y) +
          " revision " + address(*merged) + " -> " + std::to_string(number(*merged)));
  }
  // Part four: if x last modified the file in revision 12, a merge that brought in revision 15
  // contains the change, while one that brought in revision 10 does not. Equal numbers count as
  // merged.
  const bool is_merged = number(*merged) >= number(*last);
  if (debug_on()) {
    debug(std::string(is_merged ? "Final change check for " : "Final change merge check for ") +
          path + (is_merged ? " is MERGED" : " is UNMERGED") + " - last source merged revision " +
          std::to_string(number(*merged)) + ", last source modified revision " +
          std::to_string(number(*last)));
  }
  return is_merged;
}

std::expected<HistoryWalkResult, es::StateError> history_walk(
    std::uint64_t index, const NodeChange& target_change, const NodeChange& source_change,
    const SharedState& base, const RepositoryId& target_branch, const RepositoryId& source_branch,
    HistoryReads* shared) {
  HistoryReads own;
  // Both directions use one cache, because each of them reads states from both sides of the pair.
  HistoryReads& reads = shared ? *shared : own;
  auto resolved =
      check_change_merged(target_branch, source_branch, target_change, source_change, base, &reads);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto merged =
      check_change_merged(source_branch, target_branch, source_change, target_change, base, &reads);
  if (!merged) return std::unexpected(std::move(merged.error()));
  // Merged comes before resolved here although it was computed second; both are booleans, so
  // swapping them would still compile. The index passes through untouched and ties the result to
  // its conflict pair.
  return HistoryWalkResult{index, *merged, *resolved};
}

}  // namespace vorn::revision
