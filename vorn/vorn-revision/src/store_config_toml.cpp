#include "store_config_toml.hpp"

#include <limits>

namespace vorn::revision {

namespace tf = toml_fields;

std::expected<void, std::string> write_store_config(TomlWriter& w, const StoreConfig& c) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::pair<std::string_view, const std::optional<std::uint64_t>*> numbers[] = {
      {"max_capacity", &c.max_capacity},
      {"eviction_delay", &c.eviction_delay},
      {"max_size", &c.max_size},
      {"compaction_delay", &c.compaction_delay},
  };
  for (const auto& [key, value] : numbers) {
    if (!value->has_value()) continue;
    if (**value > kMax) {
      return std::unexpected("`" + std::string(key) + "` " + std::to_string(**value) +
                             " is out of range for a TOML integer");
    }
    w.integer(key, **value);
  }
  if (c.verify_write) w.boolean("verify_write", *c.verify_write);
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
