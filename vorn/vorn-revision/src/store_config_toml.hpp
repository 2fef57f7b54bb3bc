#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "toml_fields.hpp"
#include "vorn-revision/store_config.hpp"
#include "vorn-revision/toml_writer.hpp"

namespace vorn::revision {

// The keys of a StoreConfig that are set, in declaration order, under the current table.
// Fails for a number that TOML cannot hold.
std::expected<void, std::string> write_store_config(TomlWriter& w, const StoreConfig& c);
toml_fields::Read<StoreConfig> read_store_config(const toml::node& node);

}  // namespace vorn::revision
