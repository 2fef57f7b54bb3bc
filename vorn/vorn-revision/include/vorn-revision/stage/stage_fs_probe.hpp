#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-io/io_error.hpp"

namespace vorn::revision {

// Whether an entry exists at a path as the case lookup asks it. On a folder that ignores
// letter case any spelling of an existing name answers yes; this machine has no such folder,
// so tests put their own answer in its place (null restores the real lookup).
using PathExistsProbe = std::function<bool(const std::filesystem::path&)>;
void set_path_exists_probe(PathExistsProbe probe);
bool path_exists(const std::filesystem::path& path);

// The names in `directory` that equal `name` when both are lower-cased (full Unicode); an
// entry equal byte for byte ends the search with that one name. NotFound "Matching file not
// found" when none fits.
io::IoResult<std::vector<std::string>> find_name_case_variations(
    const std::filesystem::path& directory, std::string_view name);

}  // namespace vorn::revision
