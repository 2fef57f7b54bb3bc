#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace vorn::base {

// `path` joined with `component` by one "/" (none added when `path` is empty or already ends
// in one). An absolute `component` is appended as text, never replacing `path`. Cannot fail.
std::filesystem::path path_join_owned(const std::filesystem::path& path, std::string component);

// The part of a "/"-separated path text after its last "/"; the whole text when it has none;
// empty for empty text or a text ending in "/". Borrowed from `path`.
std::string_view path_last_component(std::string_view path);

// The number of components of a "/"-separated path text: its "/" characters plus one, so an
// empty text counts 1.
std::size_t path_component_count(std::string_view path);

}  // namespace vorn::base
