#include "vorn-base/paths.hpp"

#include <algorithm>

namespace vorn::base {

std::filesystem::path path_join_owned(const std::filesystem::path& path, std::string component) {
  std::string joined = path.native();
  const bool needs_separator = !joined.empty() && joined.back() != '/';
  std::string_view rest = component;
  // operator/ would let an absolute component replace the base; a joined component stays
  // below the base instead.
  while (!joined.empty() && !rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (needs_separator && !rest.empty()) joined.push_back('/');
  joined.append(rest);
  return std::filesystem::path(std::move(joined));
}

std::string_view path_last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::size_t path_component_count(std::string_view path) {
  return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 1;
}

}  // namespace vorn::base
