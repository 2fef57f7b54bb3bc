#include "store_config_toml.hpp"

namespace vorn::revision {

namespace tf = toml_fields;

std::expected<void, std::string> write_store_config(TomlWriter& w, const StoreConfig& c) {
  auto fields = storage::store_config_toml_fields(c);
  if (!fields) return std::unexpected(fields.error().to_string());
  w.raw(*fields);
  return {};
}

tf::Read<StoreConfig> read_store_config(const toml::node& node) {
  const toml::table* t = node.as_table();
  if (t == nullptr) return std::unexpected(tf::invalid_type(node, "struct StoreConfig"));
  StoreConfig c;
  std::optional<std::uint64_t>* numbers[] = {&c.max_capacity, &c.eviction_delay, &c.max_size,
                                             &c.compaction_delay};
  constexpr std::string_view kNames[] = {"max_capacity", "eviction_delay", "max_size",
                                         "compaction_delay"};
  for (const auto& [key, value] : tf::in_text_order(*t)) {
    bool matched = false;
    for (std::size_t i = 0; i < 4; ++i) {
      if (key != kNames[i]) continue;
      auto v = tf::as_u64(*value);
      if (!v) return std::unexpected(std::move(v.error()));
      *numbers[i] = *v;
      matched = true;
    }
    if (!matched && key == "verify_write") {
      auto v = tf::as_bool(*value);
      if (!v) return std::unexpected(std::move(v.error()));
      c.verify_write = *v;
    }
  }
  return c;
}

}  // namespace vorn::revision
