#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <facilities/text/glob.hpp>

#include "qm2-vcs/arena_tree.hpp"
#include "qm2-vcs/entry_kinds.hpp"

namespace qm2::vcs {

// A working copy's sparse-checkout settings: the mode and the lines git lists (always empty
// when disabled).
struct SparseState {
  SparseMode mode = SparseMode::disabled;
  std::vector<std::string> patterns;
  friend bool operator==(const SparseState&, const SparseState&) = default;
};

// Decides whether a path lies outside the sparse set. Cone mode: a list of folders (top-level
// files always inside; ancestors of a folder and files directly in them inside). Non-cone
// mode: gitignore-like rules where the deepest match wins and, between equally deep ones, the
// later rule; a folder on the way to an included path is inside. Case is ignored (ASCII).
// Unlike git, depth decides before order. Built once per pass; immutable afterwards.
class SparseMatcher {
 public:
  explicit SparseMatcher(const SparseState& state);
  // `path` uses "/" separators; `is_dir` says whether the entry is a folder.
  bool is_sparse(std::string_view path, bool is_dir) const;

 private:
  struct Rule {
    std::string text;
    std::shared_ptr<const facilities::text::GlobPattern> glob;
    bool negated = false;
    bool anchored = false;
    bool dir_only = false;
    bool is_glob = false;
  };
  bool matches(const Rule& rule, std::string_view candidate) const;

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

  // Cone mode, byte-wise: the folders (lower case, no "/" at either end) and every text in
  // front of a "/" inside one of them. A path asks a few lookups instead of walking the list.
  TextSet cone_folders_;
  TextSet cone_parents_;
  std::vector<Rule> rules_;
  SparseMode mode_;
};

// Whether the glob text is one the sparse rules accept: no unclosed "[" class and no empty
// alternative inside braces. ("\" is an ordinary character in these patterns.)
bool sparse_glob_is_valid(std::string_view pattern);

// Rewrites `is_sparse` and `is_partial` of every node: sparse from the matcher, partial for a
// folder holding files on both sides. Needs the nodes' `parent` links.
void mark_sparse(std::vector<TreeNode>& nodes, const SparseState& state);

}  // namespace qm2::vcs
