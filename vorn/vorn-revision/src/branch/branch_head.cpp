/*
 * Moves a branch's head and keeps a history of the heads it has had. The head is swapped first, by
 * comparison with the value the caller expects; status and history are written after it and can be
 * switched off through the execution context. History is a chain of 64-byte entries in immutable
 * storage, 32 bytes of head and 32 bytes of the previous entry's hash, with a mutable pointer to
 * the newest, and the reader follows it from newest to oldest.
 */
#include <array>
#include <cstring>
#include <set>

#include "facilities/text/hex.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/context_messages.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;
namespace ctx = vorn::error_set::context::branch;
namespace base = vorn::base;
using facilities::text::hex_encode;

namespace {

constexpr std::string_view kTarget = "vorn_revision::branch";

void info(const std::string& message) {
  if (base::log_level_enabled(base::kLogInfo)) base::vorn_log(base::kLogInfo, kTarget, message);
}

bool skip_bookkeeping() {
  auto context = current_execution_context();
  return context && context->skip_head_bookkeeping;
}

// One history entry: the head it records, then the hash of the entry before it.
using HistoryEntry = std::array<std::uint8_t, 64>;

// A zero hash means no entry and gives an all-zero one without reading; an empty optional means
// the read failed.
std::optional<HistoryEntry> read_history_entry(const Repository& r, const es::Hash& hash) {
  HistoryEntry entry{};
  if (hash == es::Hash{}) return entry;
  if (!read_immutable_into(r, state_content_address(hash), state_block_read_options(r), entry))
    return std::nullopt;
  return entry;
}

es::Hash entry_part(const HistoryEntry& entry, std::size_t at) {
  es::Hash h;
  std::memcpy(h.bytes.data(), entry.data() + at, 32);
  return h;
}

}  // namespace

BranchResult<void> write_branch_head(const Repository& r, const RepositoryId& branch,
                                     const es::Hash& expected, const es::Hash& head,
                                     bool clear_status) {
  const es::Address key = branch_key_address("branch-head", r.repository_id, branch);
  info("Store branch-head = " + hex_encode(head.bytes) + " for branch " + hex_encode(branch));
  if (!r.write_token || !r.mutable_store) return std::unexpected(write_required_error());
  auto before = es::with_context<es::BranchError>(
      r.mutable_store->compare_and_swap(r.partition(), key.hash, expected, head,
                                        key_address_kind(key)),
      ctx::failed_to_compare_and_swap_mutable_store);
  if (!before) return std::unexpected(std::move(before.error()));
  // The swap gives back the value it found. Anything but the expected one means the head had
  // already moved, so BranchAdvanced is returned and no status or history is written.
  if (*before != expected) {
    info("Branch " + hex_encode(branch) + " advanced to " + hex_encode(before->bytes) +
         " while storing latest " + hex_encode(head.bytes) + " (expected " +
         hex_encode(expected.bytes) + ")");
    return std::unexpected(es::BranchError::make(es::kinds::BranchAdvanced{}));
  }
  // The new head is in place from here on, so an error returned below does not mean that the head
  // stayed as it was.
  if (skip_bookkeeping()) return {};
  (void)store_branch_value(r, "branch-head-status", branch, clear_status ? es::Hash{} : head);
  if (skip_bookkeeping() || head == es::Hash{}) return {};

  es::Hash previous;
  if (auto p = load_branch_value(r, "branch-head-history", branch)) previous = *p;
  // An unreadable newest entry counts as empty: the chain then goes on from it unread.
  const HistoryEntry latest = read_history_entry(r, previous).value_or(HistoryEntry{});
  // Writing the head that is already newest adds nothing: A, A gives one entry, while A, B, A
  // gives three.
  if (entry_part(latest, 0) == head) return {};

  HistoryEntry entry{};
  std::memcpy(entry.data(), head.bytes.data(), 32);
  std::memcpy(entry.data() + 32, previous.bytes.data(), 32);
  // The entry is written before the pointer moves, so that a failed write leaves the pointer on
  // the old chain.
  auto written = es::with_context<es::BranchError>(write_immutable_content(r, entry, 0),
                                                   ctx::failed_to_write_branch_latest_history);
  if (!written) return std::unexpected(std::move(written.error()));
  return store_branch_value(r, "branch-head-history", branch, written->hash);
}

std::vector<es::Hash> read_branch_head_history(const Repository& r, const RepositoryId& branch) {
  std::vector<es::Hash> heads;
  auto pointer = load_branch_value(r, "branch-head-history", branch);
  if (!pointer) return heads;
  es::Hash at = *pointer;
  std::set<std::array<std::uint8_t, 32>> seen;
  // A zero hash ends the chain, and the set stops the walk if a hash comes up twice. An unreadable
  // entry also ends it, with the heads found so far returned.
  while (at != es::Hash{} && seen.insert(at.bytes).second) {
    auto entry = read_history_entry(r, at);
    if (!entry) break;
    heads.push_back(entry_part(*entry, 0));
    at = entry_part(*entry, 32);
  }
  return heads;
}

}  // namespace vorn::revision
