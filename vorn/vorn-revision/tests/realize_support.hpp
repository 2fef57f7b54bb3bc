#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "state_builder/state_builder.hpp"
#include "vorn-revision/execution_context.hpp"

// Trees written as git commits and as states, and what a realization leaves on disk.
namespace vorn::revision::test {

namespace fs = std::filesystem;

struct Entry {
  std::string content;
  std::uint8_t identity = 0;  // same non-zero identity on both sides: a move
};
using Tree = std::map<std::string, Entry>;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file and link below `root` (folders aside: git keeps none), skipping `skip`.
inline std::map<std::string, std::string> disk_files(const fs::path& root,
                                                     const std::set<std::string>& skip = {}) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    // Lexically: fs::relative would resolve links and name a link by what it points at.
    const std::string rel = it->path().lexically_relative(root).generic_string();
    if (rel == ".git" || rel.starts_with(".git/")) {
      it.disable_recursion_pending();
      continue;
    }
    if (skip.count(rel)) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[rel] = read_file(it->path());
    }
  }
  return out;
}

// Both trees as commits "one" and "two" of a git repository at `dir`/repo.
inline void git_commit_trees(const fs::path& dir, const Tree& one, const Tree& two) {
  std::string stream;
  auto commit = [&](const char* ref, const Tree& tree) {
    stream += std::string("commit refs/heads/") + ref +
              "\ncommitter T <t@example.com> 0 +0000\ndata 0\n\ndeleteall\n";
    for (const auto& [path, entry] : tree) {
      stream += "M 100644 inline " + path + "\ndata " + std::to_string(entry.content.size()) +
                "\n" + entry.content + "\n";
    }
    stream += "\n";
  };
  commit("one", one);
  commit("two", two);
  fs::create_directories(dir);
  std::ofstream(dir / "stream", std::ios::binary) << stream;
  const std::string repo = (dir / "repo").string();
  const std::string cmd = "git init -q '" + repo + "' && git -C '" + repo +
                          "' fast-import --quiet < '" + (dir / "stream").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// `git checkout <ref>` into an empty work tree at `out`.
inline void git_checkout(const fs::path& dir, const char* ref, const fs::path& out) {
  fs::create_directories(out);
  const std::string cmd = "git --git-dir='" + (dir / "repo" / ".git").string() + "' --work-tree='" +
                          out.string() + "' checkout -q -f " + ref + " -- .";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

inline std::vector<StateRow> rows_of(const Tree& tree) {
  std::vector<StateRow> rows;
  for (const auto& [path, entry] : tree) {
    StateRow row = StateRow::file(path, entry.content);
    row.store_content = true;
    row.identity = entry.identity;
    rows.push_back(std::move(row));
  }
  return rows;
}

// The events of one call.
struct Events {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> all;
  std::shared_ptr<ExecutionContext> call() {
    auto context = std::make_shared<ExecutionContext>();
    context->emit = [this](std::string_view name, std::string_view payload) {
      std::lock_guard lock(mu);
      all.emplace_back(std::string(name), std::string(payload));
    };
    return context;
  }
  std::vector<std::string> named(std::string_view name) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& [n, p] : all) {
      if (n == name) out.push_back(p);
    }
    return out;
  }
};

}  // namespace vorn::revision::test
