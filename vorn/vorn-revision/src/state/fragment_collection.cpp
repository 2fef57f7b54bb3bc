/*
 * Works out which stored fragments a target state refers to that a base state does not, as one
 * sorted list of addresses without duplicates. collect_state_fragments starts tasks that list the
 * state records, node blocks and file metadata blocks of both states, compares the lists, and
 * follows the new blocks to the fragments behind them. File contents are compared separately, by
 * walking both node trees. The comparison in address_list_difference relies on the order made by
 * sort_addresses, while file metadata lists keep their stored order because they are compared by
 * position. Failures gather in one FirstError, which decides the result only after the tasks have
 * been joined.
 */
#include "vorn-revision/state/fragment_collection.hpp"

#include <algorithm>
#include <cstring>
#include <set>

#include "facilities/runtime/spawn.hpp"
#include "facilities/runtime/task_set.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/immutable/fragment_addresses.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/metadata/metadata_blob.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_block.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/file_metadata_block.hpp"
#include "vorn-revision/util/task_failure.hpp"
#include "vorn-storage/immutable_read.hpp"

namespace vorn::revision {
namespace es = error_set;
namespace rt = facilities::runtime;

namespace {

constexpr const char* kTarget = "vorn_revision::state";
using List = std::vector<Address>;
using ListResult = std::expected<List, es::StateError>;

// Compares raw bytes. sort_addresses and address_list_difference must share this order, because
// the merge in the latter moves past entries by it.
bool address_less(const Address& a, const Address& b) {
  return std::memcmp(&a, &b, sizeof(Address)) < 0;
}

// The level is tested after the caller has built the message, so a disabled level saves the log
// call but not the string work.
void info(const std::string& message) {
  if (base::log_level_enabled(base::kLogInfo)) base::vorn_log(base::kLogInfo, kTarget, message);
}

// The first error of the call; later ones are dropped.
struct FirstError {
  // Empty while nothing has failed. Which error counts as first depends on the order in which
  // results are taken, not on which task failed earliest.
  std::optional<es::StateError> error;
  void record(es::StateError&& e) {
    if (!error) error.emplace(std::move(e));
  }
  // A task can fail in two layers: the task itself did not complete, or it completed and returned
  // an error. Both are recorded and give an empty list, so the caller can go on joining the other
  // tasks. An empty list may therefore stand for a failure, and `error` has to be checked before
  // the list is relied on.
  List take(std::expected<ListResult, rt::JoinError>&& joined) {
    if (!joined) {
      record(task_failure<es::StateError>(joined.error()));
      return {};
    }
    if (!*joined) {
      record(std::move(joined->error()));
      return {};
    }
    return std::move(**joined);
  }
};

// Turns the error of collect_block_addresses into a StateError and hands `skip` on unread. No
// order is promised for the result, so callers that need one use sorted or sort later.
ListResult expand(const SharedRepository& repository, List addresses, bool skip) {
  auto out = collect_block_addresses(repository, std::move(addresses), skip);
  if (!out) return std::unexpected(es::convert<es::StateError>(std::move(out.error())));
  return std::move(*out);
}

// An error passes through untouched, which lets this wrap a fallible call directly.
ListResult sorted(ListResult list) {
  if (list) sort_addresses(*list);
  return list;
}

// Reads a stored list of 32-byte hashes and turns each into a content address, keeping the stored
// order. That order matters for file metadata blocks, whose position in the list is also their
// block index.
ListResult hash_list(const Repository& repository, const es::Hash& list_hash, bool write_back,
                     std::string_view context) {
  List out;
  // A zero hash means there is no list, so the result is empty rather than a failed read.
  if (storage::is_zero_hash(list_hash)) return out;
  auto options = state_block_read_options(repository);
  // Set on this call's own copy of the options, so other reads are not affected.
  if (write_back) options.flags[4] = 1;
  auto bytes = es::with_context<es::StateError>(
      read_immutable_data(repository, state_content_address(list_hash), options), context);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Takes whole hashes only. With 70 bytes, entries are read at 0 and 32, and the last 6 bytes are
  // ignored because 64 + 32 is past the end.
  for (std::size_t at = 0; at + 32 <= bytes->size(); at += 32) {
    out.push_back(state_content_address(load_hash(bytes->data() + at)));
  }
  return out;
}

// The name table address of each stored node block, expanded.
ListResult name_block_fragments(const SharedRepository& repository, List blocks, bool skip) {
  rt::TaskSet<std::expected<es::Hash, es::StateError>> tasks;
  for (const Address& block : blocks) {
    tasks.spawn([repository, block]() -> std::expected<es::Hash, es::StateError> {
      auto options = state_block_read_options(*repository);
      // Reads the block straight from storage instead of loading it into a state, since only the
      // name table hash in its header is wanted.
      auto read = read_fixed_record_boxed(*repository, block, options, kNodeBlockSize, true);
      if (read) {
        NodeBlockHeader header;
        std::memcpy(&header, read->data(), sizeof header);
        es::Hash h;
        h.bytes = header.name_table_hash;
        return h;
      }
      // Only a size mismatch suggests a block in the legacy layout, so only then is it read again
      // at the legacy size and converted. Other read errors fall through to the general message
      // below.
      if (read.error().size_mismatch()) {
        auto old = read_fixed_record_boxed(*repository, block, options,
                                           storage::kLegacyNodeBlockSize, true);
        if (old) {
          auto image = convert_v2_node_block(old->bytes());
          if (image) {
            es::Hash h;
            h.bytes = (*image)->header.name_table_hash;
            return h;
          }
        }
      }
      return std::unexpected(es::StateError::from_message("Failed to deserialize node block"));
    });
  }
  FirstError first;
  List names;
  // Results arrive as tasks finish, so `names` has no fixed order. The loop goes on after a
  // failure until every task has been joined.
  while (auto r = tasks.join_next()) {
    if (!*r) {
      first.record(task_failure<es::StateError>(r->error()));
    } else if (!**r) {
      first.record(std::move((*r)->error()));
    } else {
      names.push_back(state_content_address(***r));
    }
  }
  if (first.error) return std::unexpected(std::move(*first.error));
  return sorted(expand(repository, std::move(names), skip));
}

// The slots of a node block that hold nodes: below used_slots and not on the free list.
std::vector<bool> live_slots(const NodeBlockData& block) {
  const NodeBlockHeader& h = block.image->header;
  std::vector<bool> live(kNodesPerBlock, false);
  // used_slots comes from the stored header, so it is capped to keep the index inside the vector.
  for (std::uint32_t s = 0; s < std::min<std::uint32_t>(h.used_slots, kNodesPerBlock); ++s) {
    live[s] = true;
  }
  std::uint32_t slot = h.free_head;
  // Free slots are chained through their sibling field. With used_slots 5, free_head 3, free_count
  // 2 and a sibling of 1 in slot 3, slots 3 and 1 are cleared, leaving 0, 2 and 4 live. The
  // free_count limit ends the loop even if the chain runs in a circle, and the slot check stops it
  // at an index outside the block.
  for (std::uint32_t n = 0; n < h.free_count && slot < kNodesPerBlock; ++n) {
    live[slot] = false;
    slot = block.image->nodes[slot].sibling;
  }
  return live;
}

// Finds the metadata blobs that changed between two versions of one file metadata block, then the
// addresses held as values inside those blobs, and expands both. `index` is the block's position
// in the target's list and selects the node block that says which slots are in use. The result is
// sorted and free of duplicates.
ListResult file_metadata_blob_fragments(const SharedRepository& repository, Address target,
                                        std::uint32_t index, std::optional<Address> base,
                                        const SharedState& state, bool skip) {
  auto target_block = es::with_context<es::StateError>(
      read_file_metadata_block(*repository, target), "Failed to deserialize metadata");
  if (!target_block) return std::unexpected(std::move(target_block.error()));
  // Used for the comparison as it was allocated when the base has no block at this position or a
  // zero hash there.
  FileMetadataImagePtr base_block = allocate_file_metadata_image();
  if (base && !storage::is_zero_hash(base->hash)) {
    auto read = es::with_context<es::StateError>(read_file_metadata_block(*repository, *base),
                                                 "Failed to deserialize metadata");
    if (!read) return std::unexpected(std::move(read.error()));
    base_block = std::move(*read);
  }
  // Slot s of the metadata block belongs to slot s of the node block with the same index, so
  // liveness is looked up there.
  auto nodes = ensure_state_block_loaded(*state, *repository, index);
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  const std::vector<bool> live = live_slots(*(*nodes)->read());
  List blobs;
  for (std::uint32_t s = 0; s < kNodesPerBlock; ++s) {
    const auto t = (*target_block)->entry(s);
    const auto b = base_block->entry(s);
    // An entry matters only if it differs from the base and its node still exists. A freed slot
    // may keep an old hash, which must not pull in a blob.
    if (std::memcmp(t.data(), b.data(), 32) == 0 || !live[s]) continue;
    const es::Hash h = load_hash(t.data());
    if (!storage::is_zero_hash(h)) blobs.push_back(state_content_address(h));
  }
  List held;
  for (const Address& blob : blobs) {
    auto record = es::with_context<es::StateError>(read_metadata_blob(*repository, blob.hash),
                                                   "Failed to deserialize metadata");
    if (!record) return std::unexpected(std::move(record.error()));
    // Entries start after the first 8 bytes. Each has a 12-byte head with key length, value length
    // and type, followed by the key and then the value.
    std::size_t at = 8;
    while (at + 12 <= record->size()) {
      const std::uint32_t k = load_u32(record->data() + at);
      const std::uint32_t v = load_u32(record->data() + at + 4);
      const std::uint32_t type = load_u32(record->data() + at + 8);
      // The sum is made in 64 bits so that two large lengths cannot wrap, and the loop condition
      // keeps the subtraction from going below zero. In a record of 40 bytes at offset 8, 20 bytes
      // remain: lengths 4 and 16 fit and move the offset to 40, while 4 and 17 end the scan of
      // this blob.
      if (std::uint64_t{k} + v > record->size() - at - 12) break;
      if (type == static_cast<std::uint32_t>(MetadataValueType::Address)) {
        auto address = metadata_value_address({record->data() + at + 12 + k, v});
        if (!address) {
          return std::unexpected(es::StateError::from_message("Invalid metadata address"));
        }
        // A zero hash names no content, so there is nothing to expand.
        if (!storage::is_zero_hash(address->hash)) held.push_back(*address);
      }
      at += 12 + std::size_t{k} + v;
    }
  }
  auto first = expand(repository, std::move(blobs), skip);
  if (!first) return first;
  auto second = expand(repository, std::move(held), skip);
  if (!second) return second;
  first->insert(first->end(), second->begin(), second->end());
  sort_addresses(*first);
  // A blob and a held address can lead to the same fragment. The sort above puts equal addresses
  // side by side, which std::unique needs.
  first->erase(std::unique(first->begin(), first->end()), first->end());
  return first;
}

// Every content address of the state's files, walking from the root.
std::expected<void, es::StateError> file_addresses(const Repository& repository,
                                                   const RevisionState& state,
                                                   std::set<std::array<std::uint8_t, 48>>& out) {
  // Starts at node 0 and uses an explicit stack, so a deep tree does not use up the thread's call
  // stack.
  std::vector<std::uint32_t> pending{0};
  std::set<std::uint32_t> visited;
  while (!pending.empty()) {
    const std::uint32_t id = pending.back();
    pending.pop_back();
    // A node reached a second time is not followed again, so the walk ends even if child links
    // form a circle.
    if (!visited.insert(id).second) continue;
    auto node = load_state_node(state, repository, id);
    if (!node) return std::unexpected(std::move(node.error()));
    if (node->is_link()) continue;
    if (node->is_file()) {
      // Files whose content hash is zero have nothing stored to collect.
      if (!storage::is_zero_hash(node_address(*node).hash)) out.insert(node->address);
      continue;
    }
    auto children = list_child_nodes(state, repository, id);
    if (!children) return std::unexpected(std::move(children.error()));
    pending.insert(pending.end(), children->begin(), children->end());
  }
  return {};
}

// The fragments of the target's file contents whose address the base does not hold.
ListResult load_nodes_parallel(const SharedRepository& repository, const SharedState& base,
                               const SharedState& target, bool skip) {
  std::set<std::array<std::uint8_t, 48>> before, after;
  // The base is walked in a task while this thread walks the target. The task refers to locals of
  // this function, so it has to be joined before any return, and the target's error is therefore
  // checked only after the join.
  auto walk_base = rt::spawn([&] { return file_addresses(*repository, *base, before); });
  auto walked = file_addresses(*repository, *target, after);
  auto joined = walk_base.join();
  if (!joined) return std::unexpected(task_failure<es::StateError>(joined.error()));
  if (!*joined) return std::unexpected(std::move(joined->error()));
  if (!walked) return std::unexpected(std::move(walked.error()));
  List changed;
  // Only addresses are compared, not paths. A file that was moved or copied without a change in
  // content adds nothing.
  for (const auto& bytes : after) {
    if (before.count(bytes)) continue;
    Address a;
    std::memcpy(&a, bytes.data(), sizeof a);
    changed.push_back(a);
  }
  return expand(repository, std::move(changed), skip);
}

}  // namespace

void sort_addresses(std::vector<Address>& addresses) {
  std::sort(addresses.begin(), addresses.end(), address_less);
}

// Returns the entries of `after` that `before` lacks, in one pass over both. Both lists must be in
// sort_addresses order, and the result keeps that order. Each entry of `before` cancels one equal
// entry of `after`: with before {1, 3} and after {1, 1, 2, 3}, the first 1 and the 3 cancel,
// giving {1, 2}.
std::vector<Address> address_list_difference(const std::vector<Address>& before,
                                             const std::vector<Address>& after) {
  std::vector<Address> out;
  std::size_t i = 0;
  for (const Address& a : after) {
    while (i < before.size() && address_less(before[i], a)) ++i;
    if (i < before.size() && before[i] == a) {
      ++i;
      continue;
    }
    out.push_back(a);
  }
  return out;
}

// Pairs the value with the force setting of the current execution context. Without a context the
// flag is false.
std::pair<std::uint32_t, bool> with_force_flag(std::uint32_t value) {
  auto context = current_execution_context();
  return {value, context && context->globals.force != 0};
}

// Lists the addresses of the records that make up the state itself, unexpanded and unsorted. The
// tree has to be read for the lists it names, so a failed read fails the whole call.
std::expected<std::vector<Address>, es::StateError> state_record_addresses(
    const Repository& repository, const RevisionState& state) {
  const StateData data = state_data_copy(state);
  List out{state_content_address(data.link_list()), state_content_address(data.metadata()),
           state_content_address(data.tree())};
  auto tree = read_state_tree(state, repository);
  if (!tree) return std::unexpected(std::move(tree.error()));
  out.push_back(state_content_address(tree->node_block_list()));
  out.push_back(state_content_address(tree->file_metadata_list()));
  out.push_back(state_content_address(tree->delta_block()));
  // The external names record is optional, and a zero hash means the state has none.
  if (!storage::is_zero_hash(tree->external_names())) {
    out.push_back(state_content_address(tree->external_names()));
  }
  out.push_back(state_content_address(state_address(state)));
  return out;
}

std::expected<std::vector<Address>, es::StateError> node_block_list_addresses(
    const Repository& repository, const RevisionState& state) {
  auto tree = read_state_tree(state, repository);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return hash_list(repository, tree->node_block_list(), false,
                   "Failed to deserialize node block list");
}

std::expected<std::vector<Address>, es::StateError> file_metadata_block_list_addresses(
    const Repository& repository, const RevisionState& state) {
  auto tree = read_state_tree(state, repository);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return hash_list(repository, tree->file_metadata_list(), true,
                   "Failed to deserialize file metadata block list");
}

// Tasks are joined in the order their results are needed, and there is no early return: after a
// failure the remaining tasks are still joined, and the error is returned near the end.
std::expected<std::vector<Address>, es::StateError> collect_state_fragments(
    const SharedRepository& repository, const SharedState& base, const SharedState& target,
    bool skip) {
  // Builds the task for one state's records. The base passes false for own_skip and so runs with
  // skip off whatever the caller asked, while the target follows the caller's `skip`. The lists
  // are sorted for address_list_difference.
  auto records = [repository, skip](SharedState s, bool own_skip) {
    return [repository, s, skip, own_skip]() -> ListResult {
      auto list = state_record_addresses(*repository, *s);
      if (!list) return list;
      return sorted(expand(repository, std::move(*list), own_skip && skip));
    };
  };
  auto t1 = rt::spawn(records(base, false));
  auto t2 = rt::spawn(records(target, true));
  auto t3 = rt::spawn(
      [repository, base]() { return sorted(node_block_list_addresses(*repository, *base)); });
  auto t4 = rt::spawn(
      [repository, target]() { return sorted(node_block_list_addresses(*repository, *target)); });
  // Unlike the node block lists, these stay unsorted. The position of an entry pairs it with the
  // base and gives the index of its node block.
  auto t5 = rt::spawn(
      [repository, base]() { return file_metadata_block_list_addresses(*repository, *base); });
  auto t6 = rt::spawn(
      [repository, target]() { return file_metadata_block_list_addresses(*repository, *target); });
  auto t7 = rt::spawn([repository, base, target, skip]() {
    return load_nodes_parallel(repository, base, target, skip);
  });
  FirstError first;

  const List base_blocks = first.take(t3.join());
  const List target_blocks = first.take(t4.join());
  // After a failure one of the lists may be empty for that reason alone. Comparing against an
  // empty base would make every target block look new and start needless reads.
  List new_blocks = first.error ? List{} : address_list_difference(base_blocks, target_blocks);
  info("Collecting fragments, from blocks " + std::to_string(base_blocks.size()) + ", to blocks " +
       std::to_string(target_blocks.size()) + " -> " + std::to_string(new_blocks.size()) + " diff");
  // This task and the next get copies of the list, since new_blocks is still used for the log
  // lines below.
  auto t8 = rt::spawn([repository, blocks = new_blocks, skip]() {
    return name_block_fragments(repository, blocks, skip);
  });
  // The difference keeps the sorted order of the target list, so it can go to the variant that
  // takes sorted addresses.
  auto t9 = rt::spawn([repository, blocks = new_blocks, skip]() -> ListResult {
    auto out = collect_sorted_block_addresses(repository, blocks, skip);
    if (!out) return std::unexpected(es::convert<es::StateError>(std::move(out.error())));
    return std::move(*out);
  });

  const List base_records = first.take(t1.join());
  const List target_records = first.take(t2.join());
  List new_records = first.error ? List{} : address_list_difference(base_records, target_records);
  info("Collecting fragments, from state " + std::to_string(base_records.size()) +
       ", to state new " + std::to_string(target_records.size()) + " -> " +
       std::to_string(new_records.size()) + " new");

  const List base_fm = first.take(t5.join());
  const List target_fm = first.take(t6.join());
  List changed_fm;
  rt::TaskSet<ListResult> blob_tasks;
  // One task per changed block, each with lookups of its own: a few blocks at a time, or the
  // threads in use would grow with the number of files.
  blob_tasks.limit_running(4);
  if (!first.error) {
    for (std::size_t i = 0; i < target_fm.size(); ++i) {
      if (storage::is_zero_hash(target_fm[i].hash)) continue;
      // The same address at the same position means the block and its entries are unchanged.
      // Positions past the end of the base list count as new and have no earlier block to compare
      // with.
      if (i < base_fm.size() && base_fm[i] == target_fm[i]) continue;
      changed_fm.push_back(target_fm[i]);
      std::optional<Address> before;
      if (i < base_fm.size()) before = base_fm[i];
      blob_tasks.spawn([repository, entry = target_fm[i], i, before, target, skip]() {
        return file_metadata_blob_fragments(repository, entry, static_cast<std::uint32_t>(i),
                                            before, target, skip);
      });
    }
  }
  info("Collecting fragments, from file metadata " + std::to_string(base_fm.size()) +
       " blocks, to file metadata new " + std::to_string(target_fm.size()) + " blocks -> " +
       std::to_string(changed_fm.size()) + " new blocks");

  const List block_fragments = first.take(t9.join());
  info("Collected node block from " + std::to_string(new_blocks.size()) + " diff -> " +
       std::to_string(block_fragments.size()) + " new");
  const List name_fragments = first.take(t8.join());
  info("Collected name block from " + std::to_string(new_blocks.size()) + " diff -> " +
       std::to_string(name_fragments.size()) + " new");
  List blob_fragments;
  while (auto r = blob_tasks.join_next()) {
    List part = first.take(std::move(*r));
    blob_fragments.insert(blob_fragments.end(), part.begin(), part.end());
  }
  info("Collected file metadata blobs from " + std::to_string(target_fm.size()) + " blocks -> " +
       std::to_string(blob_fragments.size()) + " new");

  List result;
  result.reserve(new_records.size() + block_fragments.size() + name_fragments.size() +
                 changed_fm.size() + blob_fragments.size());
  for (const List* part : std::initializer_list<const List*>{
           &new_records, &block_fragments, &name_fragments, &changed_fm, &blob_fragments}) {
    // The changed metadata blocks go in as their own addresses. The fragments behind their entries
    // come from blob_fragments.
    result.insert(result.end(), part->begin(), part->end());
  }
  info("Collected " + std::to_string(result.size()) + " new addresses from state");

  // Both the service and its answer are optional, so a repository without current branch metadata
  // adds nothing here.
  if (auto branch_metadata = branch_services().current_branch_metadata) {
    if (auto hash = branch_metadata(*repository)) {
      auto expanded = expand(repository, {state_content_address(*hash)}, skip);
      if (expanded) {
        result.insert(result.end(), expanded->begin(), expanded->end());
      } else {
        first.record(std::move(expanded.error()));
      }
    }
  }

  const List files = first.take(t7.join());
  info("Collected " + std::to_string(files.size()) + " new addresses from files");
  // By now every task has been joined, so no work is left running when the error is returned.
  if (first.error) return std::unexpected(std::move(*first.error));
  result.insert(result.end(), files.begin(), files.end());
  sort_addresses(result);
  // The parts may overlap, for example when a state record and a file share a fragment. Sorting
  // first brings equal addresses together so that all repeats are dropped.
  result.erase(std::unique(result.begin(), result.end()), result.end());
  return result;
}

}  // namespace vorn::revision
