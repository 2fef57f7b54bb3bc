#include "qm2-vcs/path_key.hpp"

#include <functional>
#include <random>

namespace qm2::vcs {

namespace {

template <class F>
void for_each_part(std::string_view path, F&& f) {
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") f(part);
    i = j + 1;
  }
}

// Seeded once per process so no input can count on colliding keys.
std::size_t hash_seed() {
  static const std::size_t seed = [] {
    std::random_device rd;
    return (static_cast<std::size_t>(rd()) << 32) ^ rd();
  }();
  return seed;
}

}  // namespace

std::vector<std::string_view> path_parts(std::string_view path) {
  std::vector<std::string_view> parts;
  for_each_part(path, [&](std::string_view p) { parts.push_back(p); });
  return parts;
}

bool same_path(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const auto pa = path_parts(a);
  const auto pb = path_parts(b);
  return pa == pb;
}

std::string normal_path(std::string_view path) {
  std::string out;
  for_each_part(path, [&](std::string_view p) {
    if (!out.empty()) out += '/';
    out += p;
  });
  return out;
}

std::size_t PathKeyHash::operator()(std::string_view path) const {
  std::size_t h = hash_seed();
  std::hash<std::string_view> part_hash;
  for_each_part(path, [&](std::string_view p) {
    h ^= part_hash(p) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  });
  return h;
}

bool path_sets_equal(const PathSet& a, const PathSet& b) {
  if (a.size() != b.size()) return false;
  for (const auto& p : a)
    if (!b.contains(p)) return false;
  return true;
}

}  // namespace qm2::vcs
