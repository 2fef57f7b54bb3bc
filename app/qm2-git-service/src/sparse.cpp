/*
 * Works out the folder and pattern lists for sparse checkout changes and judges beforehand what an
 * action would touch. It works on values handed in and runs no git command. Paths are first turned
 * into text with slashes; in pattern lists a file then becomes "/p" and a folder "/p/", with a
 * leading "!" to exclude. The lists of targets and of file flags run in parallel, and
 * classify_sparse_targets can supply the flags.
 */
#include "qm2-git-service/sparse.hpp"

#include <algorithm>
#include <set>
#include <string_view>

#include "facilities/text/utf8_lossy.hpp"

namespace qm2::git_service {
namespace {

std::string_view drop_bang(std::string_view p) {
  if (p.starts_with('!')) p.remove_prefix(1);
  return p;
}

// Brings the present mode to a non-cone list that can be edited: cone folders are translated,
// non-cone patterns are taken over, and a disabled checkout starts from the list the caller chose
// for that case.
std::vector<std::string> starting_list(git::SparseMode mode,
                                       const std::vector<std::string>& patterns,
                                       std::vector<std::string> when_disabled) {
  switch (mode) {
    case git::SparseMode::disabled:
      return when_disabled;
    case git::SparseMode::cone:
      return cone_to_noncone_patterns(patterns);
    case git::SparseMode::noncone:
      return patterns;
  }
  return when_disabled;
}

// Strips both ends and leaves inner slashes alone: "/a/b//" becomes "a/b", and "/" becomes the
// empty text, which callers have to skip.
std::string trim_slashes(std::string s) {
  while (s.ends_with('/')) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && s[i] == '/') ++i;
  return s.substr(i);
}

}  // namespace

std::string_view cone_safety_text(ConeSafety s) {
  switch (s) {
    case ConeSafety::safe:
      return "safe";
    case ConeSafety::already_non_cone:
      return "already_non_cone";
    case ConeSafety::would_violate:
      return "would_violate";
  }
  return "safe";
}

std::string slash_form(const std::filesystem::path& p) {
  return facilities::text::path_to_utf8_lossy(p);
}

std::vector<std::string> slash_paths(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(slash_form(p));
  return out;
}

// Judges an action without carrying it out. Cone safety is worked out for each kind of action,
// whereas the lists of protected and changed paths are filled only for MakeSparse.
SparsePreflight assess_sparse_action(const SparseAction& action, git::SparseMode mode,
                                     const std::vector<bool>& is_file,
                                     const std::vector<TreeNode>* changes) {
  SparsePreflight r;
  r.current_mode = mode;
  // Tested first, so a checkout already in non-cone mode is reported as such whatever the action
  // or its targets are.
  if (mode == git::SparseMode::noncone) {
    r.cone_safety = ConeSafety::already_non_cone;
  } else if (action.kind != SparseAction::Kind::DisableAll) {
    // The two lists may differ in length; only pairs present in both are looked at.
    const auto n = std::min(action.paths.size(), is_file.size());
    const bool any_file =
        std::any_of(is_file.begin(), is_file.begin() + static_cast<std::ptrdiff_t>(n),
                    [](bool b) { return b; });
    // Cone mode selects whole folders, so a single file among the targets cannot be expressed in
    // it.
    r.cone_safety = any_file ? ConeSafety::would_violate : ConeSafety::safe;
  }
  if (action.kind != SparseAction::Kind::MakeSparse) return r;
  const auto targets = slash_paths(action.paths);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (targets[i] == ".qm" || targets[i].starts_with(".qm/"))
      r.protected_paths_in_target.push_back(action.paths[i]);
  }
  if (changes) {
    for (const auto& entry : *changes) {
      if (entry.kind != git::GitEntryKind::File) continue;
      const auto p = slash_form(entry.path);
      for (const auto& t : targets) {
        // The slash in the prefix test keeps neighbours apart: target "src" covers "src" and
        // "src/a.c" but not "src2/a.c".
        if (p == t || p.starts_with(t + "/")) {
          r.pending_changes_in_target.push_back(entry.path);
          // One hit is enough; going on would list an entry twice when targets overlap.
          break;
        }
      }
    }
  }
  return r;
}

std::vector<std::string> cone_to_noncone_patterns(const std::vector<std::string>& folders) {
  std::vector<std::string> out = {"/*", "!/*/"};
  std::set<std::string> prefixes;
  for (const auto& f : folders) {
    const auto d = trim_slashes(f);
    if (d.empty()) continue;
    for (auto slash = d.find('/'); slash != std::string::npos; slash = d.find('/', slash + 1)) {
      prefixes.insert(d.substr(0, slash));
    }
  }
  // Later patterns override earlier ones, so parents must come first. The sorted set sees to that,
  // as "a" sorts before "a/b", and the chosen folders follow after all of them.
  for (const auto& p : prefixes) {
    out.push_back("/" + p + "/*");
    out.push_back("!/" + p + "/*/");
  }
  for (const auto& f : folders) {
    const auto d = trim_slashes(f);
    if (!d.empty()) out.push_back("/" + d + "/");
  }
  return out;
}

std::vector<std::string> exclude_sparse_paths(git::SparseMode mode,
                                              const std::vector<std::string>& patterns,
                                              const std::vector<std::filesystem::path>& paths,
                                              const std::vector<bool>& is_file) {
  auto list = starting_list(mode, patterns, {"/*"});
  const auto n = std::min(paths.size(), is_file.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto p = slash_form(paths[i]);
    const std::string include = is_file[i] ? "/" + p : "/" + p + "/";
    const std::string exclude = "!" + include;
    std::erase_if(list, [&](const std::string& pat) {
      return pat == include || (!is_file[i] && drop_bang(pat).starts_with(include));
    });
    // A folder's own exclusion was erased just above and is added anew at the end; for a file an
    // existing one is still there and must not be doubled.
    if (std::find(list.begin(), list.end(), exclude) == list.end()) list.push_back(exclude);
  }
  return list;
}

std::vector<std::string> include_sparse_paths(git::SparseMode mode,
                                              const std::vector<std::string>& patterns,
                                              const std::vector<std::filesystem::path>& paths,
                                              const std::vector<bool>& is_file) {
  // Here a disabled checkout starts with the top-level files only, so that the included paths are
  // what gets added.
  auto list = starting_list(mode, patterns, {"/*", "!/*/"});
  const auto n = std::min(paths.size(), is_file.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto p = slash_form(paths[i]);
    const std::string pattern = is_file[i] ? "/" + p : "/" + p + "/";
    std::erase_if(list, [&](const std::string& pat) {
      const auto bare = drop_bang(pat);
      return is_file[i] ? bare == pattern : bare.starts_with(pattern);
    });
    list.push_back(pattern);
  }
  return list;
}

// Returns true for each target taken to be a file. The tree model decides when it has a node with
// exactly that path; otherwise the name does.
std::vector<bool> classify_sparse_targets(const ArenaTree* model,
                                          const std::vector<std::filesystem::path>& targets) {
  std::vector<bool> out;
  out.reserve(targets.size());
  for (const auto& target : targets) {
    const auto text = slash_form(target);
    if (model) {
      if (const auto* node = vcs::node_at(*model, text); node && node->path == text) {
        out.push_back(node->kind != git::GitEntryKind::Directory);
        continue;
      }
    }
    // Without a node, a dot after the first character of the last part marks a file: "src/a.cpp"
    // counts as one, while "docs" and ".config" count as folders.
    const auto slash = text.rfind('/');
    const std::string_view last = slash == std::string::npos
                                      ? std::string_view(text)
                                      : std::string_view(text).substr(slash + 1);
    // ".." names no file, so it has no extension.
    out.push_back(last != ".." && last.size() > 1 && last.find('.', 1) != std::string_view::npos);
  }
  return out;
}

// Computes the folders a cone should keep once the targets are taken out. A kept folder above a
// target is replaced by its subfolders, since a cone can only add folders and not subtract from
// one.
std::vector<std::string> plan_cone_directories(git::SparseMode mode,
                                               const std::vector<std::string>& folders,
                                               const std::vector<std::filesystem::path>& targets,
                                               const ArenaTree& model) {
  const auto all = directory_paths(model);
  std::vector<std::string> top;
  for (const auto& d : all)
    if (d.find('/') == std::string::npos) top.push_back(d);
  const bool has_qm = std::find(top.begin(), top.end(), ".qm") != top.end();
  const auto depth = [](std::string_view p) { return std::count(p.begin(), p.end(), '/'); };

  std::set<std::string, std::less<>> kept;
  // Outside cone mode there is no folder list to start from, so all top-level folders of the model
  // are taken as kept.
  if (mode == git::SparseMode::cone) {
    for (const auto& f : folders)
      if (auto t = trim_slashes(f); !t.empty()) kept.insert(std::move(t));
  } else {
    kept.insert(top.begin(), top.end());
  }
  const auto names = slash_paths(targets);
  for (const auto& n : names) {
    if (kept.empty()) {
      kept.insert(top.begin(), top.end());
    } else {
      // An entry below another entry adds nothing to the cone. The entries above one are the
      // texts in front of its "/"s: a lookup each instead of a pass over the whole set.
      std::erase_if(kept, [&](const std::string& e) {
        const std::string_view v = e;
        // An ancestor erased earlier in this pass does not matter: it went because of a higher one
        // still in the set, and that one is found here too.
        for (auto s = v.find('/'); s != std::string_view::npos; s = v.find('/', s + 1))
          if (kept.contains(v.substr(0, s))) return true;
        return false;
      });
    }
    const auto last = n.rfind('/');
    if (last != std::string::npos && last > 0) {
      const std::string p0 = n.substr(0, last);
      std::string p = p0;
      // Climbs from the target's parent towards the top and stops at the nearest kept folder. If
      // none is kept, the target was not covered and the set stays as it is.
      while (true) {
        if (kept.erase(p)) {
          const auto want = depth(p) + 1;
          // For kept "a", target "a/b" and a model with "a/b" and "a/c", "a" gives way to "a/c".
          // Only direct children are added, as each brings its own subfolders along.
          for (const auto& d : all) {
            if (!d.starts_with(p + "/") || depth(d) != want || d == n || d == p0) continue;
            if (p0.starts_with(d + "/")) continue;
            kept.insert(d);
          }
          break;
        }
        const auto cut = p.rfind('/');
        if (cut == std::string::npos) break;
        p.resize(cut);
      }
    } else {
      kept.erase(n);
      // Keeps the set from running empty, which the next target would otherwise take as a reason
      // to refill it with all top-level folders.
      if (kept.empty() && has_qm) kept.insert(".qm");
    }
  }
  // A refill or an expansion for a later target can bring back an earlier one, so all targets and
  // what lies below them are removed once more at the end.
  for (const auto& n : names)
    std::erase_if(kept, [&](const std::string& e) { return e == n || e.starts_with(n + "/"); });
  return {kept.begin(), kept.end()};
}

// Keeps the order of first appearance and skips paths without a parent folder: "b/x", "a/y", "b/z"
// and "top" give "b", "a".
std::vector<std::string> distinct_parent_folders(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    const auto parent = trim_slashes(slash_form(p.parent_path()));
    if (parent.empty() || std::find(out.begin(), out.end(), parent) != out.end()) continue;
    out.push_back(parent);
  }
  return out;
}

}  // namespace qm2::git_service
