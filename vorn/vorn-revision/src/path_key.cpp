/*
 * Builds one text per path: absolute, normalized without resolving symlinks, trailing slashes cut,
 * so "/a/./b/" gives "/a/b" and "/" stays.
 */
#include "vorn-revision/path_key.hpp"

namespace vorn::revision {

std::string path_key(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) abs = path;
  std::string key = abs.lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

}  // namespace vorn::revision
