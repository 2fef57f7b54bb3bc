#include "vorn-revision/immutable/fragment_addresses.hpp"

#include <algorithm>
#include <cstring>

#include "facilities/runtime/task_set.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/util/task_failure.hpp"
#include "vorn-storage/fragment.hpp"
#include "vorn-storage/read.hpp"

namespace vorn::revision {
namespace es = error_set;
namespace rt = facilities::runtime;

namespace {

// Lookups in flight at the top level. Far below the blocking pool's thread limit: a lookup
// runs on a pool thread, and one that waited there on lookups of its own would, with a few
// hundred big files in flight, hold every thread while their lookups wait for one (a push of
// 2,000 files of 1 MiB stopped for good that way, with 500 threads up).
constexpr std::size_t kMaxOutstanding = 64;
// Of those, lookups holding a thread at once: one collection runs per changed block of file
// records besides the state's own, and each lookup on a thread of its own brings up a thread
// (its stack, its heap) that stays; a few each keep the total flat in the tree's size.
constexpr std::size_t kRunningLookups = 8;
constexpr std::size_t kListRecord = 40;

std::expected<std::vector<Address>, es::TracedInternal> collect_at_depth(
    const SharedRepository& repository, std::vector<Address> addresses, bool skip_remote_stored,
    unsigned depth) {
  using TaskResult = std::optional<std::vector<Address>>;
  std::vector<Address> out;
  out.reserve(addresses.size());
  rt::TaskSet<TaskResult> tasks;
  tasks.limit_running(kRunningLookups);
  auto handle =
      [&](std::optional<rt::TaskSet<TaskResult>::Result> r) -> std::optional<es::TracedInternal> {
    if (!r) return std::nullopt;
    if (!r->has_value()) return task_failure<es::TracedInternal>(r->error());
    if (**r) out.insert(out.end(), (**r)->begin(), (**r)->end());
    return std::nullopt;
  };
  for (const Address& address : addresses) {
    if (storage::is_zero_hash(address.hash)) continue;
    // Below the top level the lists of one file are read on the thread already reading it.
    if (depth > 0) {
      if (auto found = load_fragment_addresses(repository, address, skip_remote_stored, depth))
        out.insert(out.end(), found->begin(), found->end());
      continue;
    }
    tasks.spawn([repository, address, skip_remote_stored, depth] {
      return load_fragment_addresses(repository, address, skip_remote_stored, depth);
    });
    while (tasks.size() > kMaxOutstanding) {
      if (auto failed = handle(tasks.join_next())) return std::unexpected(std::move(*failed));
    }
  }
  while (!tasks.empty()) {
    if (auto failed = handle(tasks.join_next())) return std::unexpected(std::move(*failed));
  }
  return out;
}

}  // namespace

std::vector<Address> fragment_list_children(std::span<const std::uint8_t> payload,
                                            const es::Context& context) {
  std::vector<Address> children(payload.size() / kListRecord);
  for (std::size_t i = 0; i < children.size(); ++i) {
    std::memcpy(children[i].hash.bytes.data(), payload.data() + i * kListRecord, 32);
    children[i].context = context;
  }
  return children;
}

std::optional<std::vector<Address>> load_fragment_addresses(const SharedRepository& repository,
                                                            const Address& address,
                                                            bool skip_remote_stored,
                                                            unsigned depth) {
  auto metadata = repository->immutable_store->metadata(repository->partition(), address);
  if (!metadata) return std::vector<Address>{address};
  std::vector<Address> result;
  const std::uint32_t flags = metadata->data.flags;
  if ((flags & storage::kFlagFragmented) != 0 && depth + 1 < kMaxFragmentListDepth) {
    // The list's own fragment, as stored (not reassembled).
    auto context = state_read_context(*repository, state_block_read_options(*repository));
    auto list = storage::read_fragment(context, address);
    if (list && list->header.fragmented()) {
      auto nested = collect_at_depth(repository,
                                     fragment_list_children(list->payload.span(), address.context),
                                     skip_remote_stored, depth + 1);
      if (nested) result = std::move(*nested);
    }
  }
  const bool held_and_remote =
      metadata->match_level == storage::MatchFull && (flags & storage::kFlagRemote) != 0;
  if (!(skip_remote_stored && held_and_remote)) result.push_back(address);
  if (result.empty()) return std::nullopt;
  return result;
}

std::expected<std::vector<Address>, es::TracedInternal> collect_block_addresses(
    const SharedRepository& repository, std::vector<Address> addresses, bool skip_remote_stored) {
  return collect_at_depth(repository, std::move(addresses), skip_remote_stored, 0);
}

std::expected<std::vector<Address>, error_set::TracedInternal> collect_sorted_block_addresses(
    const SharedRepository& repository, std::vector<Address> addresses, bool skip_remote_stored) {
  auto collected = collect_block_addresses(repository, std::move(addresses), skip_remote_stored);
  if (collected) std::sort(collected->begin(), collected->end(), storage::address_less);
  return collected;
}

}  // namespace vorn::revision
