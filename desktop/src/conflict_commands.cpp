#include "desktop/conflict_commands.hpp"

#include <fmt/format.h>

#include "desktop/selection.hpp"

namespace desktop {

namespace {

using nlohmann::json;

std::string invalid_type(const json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_unexpected(value), expected);
}

std::expected<std::optional<std::string>, std::string> read_oid(const json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

}  // namespace

std::expected<qm2::git::FrontendBlobs, std::string> read_frontend_blobs(const json& value) {
  qm2::git::FrontendBlobs out;
  std::optional<std::string>* fields[] = {&out.base_oid, &out.ours_oid, &out.theirs_oid};
  if (value.is_object()) {
    constexpr std::string_view names[] = {"base_oid", "ours_oid", "theirs_oid"};
    for (std::size_t i = 0; i < 3; ++i) {
      auto it = value.find(names[i]);
      if (it == value.end()) continue;
      auto oid = read_oid(*it);
      if (!oid) return std::unexpected(std::move(oid.error()));
      *fields[i] = std::move(*oid);
    }
    return out;
  }
  if (!value.is_array()) return std::unexpected(invalid_type(value, "struct FrontendBlobs"));
  // Elements are read before the count is judged: a bad first element is what is reported.
  const std::size_t present = std::min<std::size_t>(value.size(), 3);
  for (std::size_t i = 0; i < present; ++i) {
    auto oid = read_oid(value[i]);
    if (!oid) return std::unexpected(std::move(oid.error()));
    *fields[i] = std::move(*oid);
  }
  if (value.size() < 3)
    return std::unexpected(fmt::format(
        "invalid length {}, expected struct FrontendBlobs with 3 elements", value.size()));
  if (value.size() > 3)
    return std::unexpected(
        fmt::format("invalid length {}, expected fewer elements in array", value.size()));
  return out;
}

std::expected<qm2::git::BlobsByPath, std::string> read_blobs_by_path(const json* value) {
  qm2::git::BlobsByPath out;
  if (!value || value->is_null()) return out;
  if (!value->is_object()) return std::unexpected(invalid_type(*value, "a map"));
  for (const auto& [path, item] : value->items()) {
    auto blobs = read_frontend_blobs(item);
    if (!blobs) return std::unexpected(std::move(blobs.error()));
    out.emplace(path, std::move(*blobs));
  }
  return out;
}

}  // namespace desktop
