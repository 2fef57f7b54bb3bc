#pragma once

#include <expected>
#include <optional>
#include <vector>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/repository.hpp"

namespace vorn::revision {

using error_set::Address;

// The addresses of every fragment of the objects at `addresses`: for a fragment list its
// listed fragments (recursively; each inherits the list's context) followed by the list's
// own address, for a single fragment its own address. All-zero hashes are skipped. An
// object the local store cannot describe, or whose list payload cannot be read, is reported
// as itself. With `skip_remote_stored`, an object held locally that carries the
// remote-stored mark is left out. Results come in completion order with duplicates kept;
// at most 1000 tasks of one call are outstanding. Fails only with "Task failure" when a task
// ended abnormally (then nothing is returned); nesting below 16 list levels is not followed.
std::expected<std::vector<Address>, error_set::TracedInternal> collect_block_addresses(
    const SharedRepository& repository, std::vector<Address> addresses, bool skip_remote_stored);

// collect_block_addresses, its result sorted bytewise over the 48 address bytes (hash
// first); duplicates stay. The block part of a push's fragment collection.
std::expected<std::vector<Address>, error_set::TracedInternal> collect_sorted_block_addresses(
    const SharedRepository& repository, std::vector<Address> addresses, bool skip_remote_stored);

// One task of collect_block_addresses: the expansion of one object; never fails, absent when
// there is nothing to report. `depth` counts the list levels above the object.
std::optional<std::vector<Address>> load_fragment_addresses(const SharedRepository& repository,
                                                            const Address& address,
                                                            bool skip_remote_stored,
                                                            unsigned depth = 0);

// The fragment list records of a payload as child addresses with `context`: 40-byte
// records, the first 32 bytes the child's hash; a trailing part shorter than a record is
// ignored.
std::vector<Address> fragment_list_children(std::span<const std::uint8_t> payload,
                                            const error_set::Context& context);

// The deepest list nesting that fills and expansions follow (a deeper list is a corrupt or
// hostile tree; the fragment reader accepts lists down to depth 16).
inline constexpr unsigned kMaxFragmentListDepth = 17;

}  // namespace vorn::revision
