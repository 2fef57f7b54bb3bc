/*
 * Orders paths so that a folder comes right before its contents, and reduces a selection of paths
 * to the ones that no other selected path covers. normalize_path_selection sorts by the lower form
 * with path_order, compares each path with the last one kept, and finally sorts the survivors by
 * display text.
 */
#include "vorn-revision/util/path/path_order.hpp"

#include <algorithm>
#include <string>

namespace vorn::revision {

namespace {

// Ranking "/" below all other bytes keeps a subtree together: "a/b" sorts before "a-b", though "-"
// is the smaller byte.
int rank(unsigned char c) { return c == '/' ? 0 : c + 1; }

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t slash = path.find('/', at);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    out.push_back(path.substr(at, end - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return out;
}

// The length of the first `n` components of `path` (without the "/" after them).
std::size_t prefix_length(std::string_view path, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) return path.size();
    at = slash + 1;
  }
  return at == 0 ? 0 : at - 1;
}

bool covers(std::string_view outer, std::string_view inner) {
  return inner == outer ||
         (inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/');
}

}  // namespace

int path_order(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) {
      return rank(static_cast<unsigned char>(a[i])) - rank(static_cast<unsigned char>(b[i]));
    }
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// One empty path empties the whole result. It has to be caught here, because covers would look for
// a "/" at index 0 of the other path and find none.
std::vector<SharedPath> normalize_path_selection(std::vector<SharedPath> paths) {
  if (std::any_of(paths.begin(), paths.end(), [](const SharedPath& p) { return p.empty(); })) {
    return {};
  }
  std::sort(paths.begin(), paths.end(), [](const SharedPath& a, const SharedPath& b) {
    const int lower = path_order(a.lower(), b.lower());
    return lower != 0 ? lower < 0 : path_order(a.display(), b.display()) < 0;
  });
  std::vector<SharedPath> out;
  for (SharedPath& p : paths) {
    if (!out.empty()) {
      // Comparing with the last kept path is enough, since the sort puts a folder's contents
      // directly behind it.
      const SharedPath& q = out.back();
      const auto pd = components(p.display()), pl = components(p.lower());
      const auto qd = components(q.display()), ql = components(q.lower());
      std::size_t n = 0;
      bool respell = false;
      while (n < pd.size() && n < pl.size() && n < qd.size() && n < ql.size() && pl[n] == ql[n]) {
        respell = respell || pd[n] != qd[n];
        ++n;
      }
      // When leading components match in lower form but differ in display, the earlier spelling
      // wins. After "Src", the path "src/b" has n = 1 and keep = 3, so it becomes "Src/b" and is
      // then dropped as covered.
      if (respell) {
        const std::size_t keep = prefix_length(p.display(), n);
        std::string text(q.display().substr(0, prefix_length(q.display(), n)));
        if (keep < p.display().size()) text += p.display().substr(keep);
        p = SharedPath::make(std::move(text), std::string(p.lower()));
      }
      if (covers(q.display(), p.display())) continue;
    }
    out.push_back(std::move(p));
  }
  std::sort(out.begin(), out.end(),
            [](const SharedPath& a, const SharedPath& b) { return a.display() < b.display(); });
  return out;
}

}  // namespace vorn::revision
