/*
 * Sets up a folder on disk together with revision nodes that match it, for tests that compare the
 * two. Files are written through ScanWorld, and add_file then turns a file into a node and
 * remembers its time in recorded. The installed check answers from the size, that time and the
 * content hash. It sits behind a global setter and refers back to the object, so two ScanWorlds
 * must not be alive at once. run_git stands apart and runs git with fixed settings.
 */
#pragma once

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "facilities/process/run.hpp"
#include "state_repository.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-revision/filters.hpp"
#include "vorn-revision/nametable/name_table.hpp"
#include "vorn-revision/node/node_add.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/scan/scan.hpp"
#include "vorn-storage/file_compare.hpp"

namespace vorn::revision::test {

namespace fs = std::filesystem;

// A working tree on disk, its repository (stores in memory) and the file times the fake
// file check treats as recorded.
struct ScanWorld {
  testing_support::TempDir dir{"scan"};
  std::shared_ptr<Repository> repository = memory_repository();
  std::map<std::string, std::int64_t> recorded;

  ScanWorld() {
    repository->worktree = dir.path();
    install_check();
  }
  // The check captures this, so it has to be removed before the members it reads are gone.
  ~ScanWorld() { set_file_change_check(nullptr); }

  fs::path root() const { return dir.path(); }
  void write(const std::string& path, const std::string& content) const {
    dir.write(path, content);
  }
  // Writing a filter file does not change the loaded filters; call this afterwards.
  void reload_filters() { repository->filters = load_repository_filters(root()); }

  static error_set::Hash content_hash(const fs::path& file) {
    storage::ReadContext context;
    context.use_remote = false;
    auto hash = storage::hash_file(context, file, std::nullopt, std::nullopt);
    EXPECT_TRUE(hash) << file;
    return hash ? *hash : error_set::Hash{};
  }
  // Gives 0 when the file cannot be read.
  static std::int64_t disk_time_ms(const fs::path& file) {
    auto m = io::io_link_metadata(file);
    return m ? unix_time_millis(m->last_write_filetime()) : 0;
  }

  // The size, the recorded time, then the content hash.
  void install_check() {
    // Answers 3 for another size, 4 for other content, 0 when the recorded time matches, and
    // otherwise 1 or 2 for equal content with or without same_as_base. A file rewritten with the
    // same bytes at a later time gives 1.
    set_file_change_check([this](std::int64_t ms, std::uint64_t size, const Repository& r,
                                 const StateNode& node, const SharedPath& path,
                                 bool same_as_base) -> std::expected<std::uint8_t, StateError> {
      if (size != node.size) return 3;
      auto at = recorded.find(std::string(path.display()));
      // Returns without reading the file, so an edit that keeps both size and time goes unnoticed
      // here.
      if (same_as_base && at != recorded.end() && at->second == ms) return 0;
      auto hash = content_hash(r.worktree / std::string(path.display()));
      if (std::memcmp(hash.bytes.data(), node.address.data(), 32) != 0) return 4;
      return same_as_base ? 1 : 2;
    });
  }

  // Returns the node of a folder and adds the missing ones on the way. An empty path gives 0, the
  // root. Names are looked up by lowercase hash, so "Lib" finds an existing "lib".
  std::uint32_t folder(const RevisionState& state, std::string_view path) const {
    std::uint32_t current = 0;
    while (!path.empty()) {
      std::size_t slash = path.find('/');
      std::string_view piece = path.substr(0, slash);
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
      auto found = find_child_node(state, *repository, current, name_hash_lowercase(piece));
      if (found) {
        current = *found;
        continue;
      }
      StateNode node;
      node.name_hash = name_hash_lowercase(piece);
      current = *add_child_node(state, *repository, current, piece, node);
    }
    return current;
  }

  // A clean File node for the file at `path` as it is on disk now.
  std::uint32_t add_file(const RevisionState& state, const std::string& path) {
    std::size_t slash = path.rfind('/');
    std::uint32_t parent = slash == std::string::npos ? 0 : folder(state, path.substr(0, slash));
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    fs::path file = root() / path;
    StateNode node;
    node.flags = node_flags::File;
    node.name_hash = name_hash_lowercase(name);
    // Throws if the file does not exist, so it has to be written first.
    node.size = fs::file_size(file);
    auto hash = content_hash(file);
    std::memcpy(node.address.data(), hash.bytes.data(), 32);
    recorded[path] = disk_time_ms(file);
    return *add_child_node(state, *repository, parent, name, node);
  }
};

inline std::string run_git(const fs::path& cwd, std::vector<std::string> args) {
  facilities::process::Command cmd("git");
  cmd.cwd = cwd;
  // Identity and settings are given on the command line, so these values win over the
  // configuration of the machine.
  cmd.args = {"-c", "user.name=t",          "-c", "user.email=t@example.invalid",
              "-c", "core.fsmonitor=false", "-c", "core.autocrlf=false"};
  for (auto& a : args) cmd.args.push_back(std::move(a));
  auto out = facilities::process::run(cmd);
  EXPECT_TRUE(out && out->status.success()) << (out ? out->err : std::string("no git"));
  return out ? out->out : std::string();
}

}  // namespace vorn::revision::test
