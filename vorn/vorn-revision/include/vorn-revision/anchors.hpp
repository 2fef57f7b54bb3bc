#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "vorn-error-set/address.hpp"
#include "vorn-revision/repository.hpp"

namespace vorn::revision {

// The mutable-store key of an instance's own entry `name` ("anchor-staged", "anchor-current",
// "instance-metadata", ...): BLAKE3 over "hvc", the name and the id's text form.
error_set::Hash metadata_address_for_id(std::string_view name, const InstanceId& id);

// The 48 leading bytes of an anchor file older clients kept in the repository folder
// ("current", "staged"): a hash, then a branch id. A shorter file is an unexpected end.
io::IoResult<std::array<std::uint8_t, 48>> read_legacy_anchor_file(
    const std::filesystem::path& path);

// Stores the instance's staged anchor (all zero: nothing staged). Needs the write token.
RepositoryResult<void> store_staged_anchor(const Repository& repository,
                                           const error_set::Hash& staged);
RepositoryResult<void> clear_staged_anchor(const Repository& repository);

// The instance's staged state address: the mutable-store entry, else the older "staged" file;
// nothing when neither names a state (an unreadable entry or file counts as none).
RepositoryResult<std::optional<error_set::Hash>> load_staged_anchor(const Repository& repository);

}  // namespace vorn::revision
