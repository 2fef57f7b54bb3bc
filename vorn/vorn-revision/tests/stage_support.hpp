#pragma once

#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "scan_support.hpp"
#include "vorn-error-set/wire_enums.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/stage/stage.hpp"

namespace vorn::revision::test {

// Collects the running call's events.
struct StageEvents {
  std::mutex mu;
  std::vector<std::pair<std::string, nlohmann::json>> seen;
  std::shared_ptr<ExecutionContext> context = std::make_shared<ExecutionContext>();
  StageEvents() {
    context->emit = [this](std::string_view name, std::string_view payload) {
      std::lock_guard lock(mu);
      seen.emplace_back(std::string(name), nlohmann::json::parse(payload));
    };
  }
  std::vector<nlohmann::json> named(std::string_view name) {
    std::lock_guard lock(mu);
    std::vector<nlohmann::json> out;
    for (auto& [n, p] : seen) {
      if (n == name) out.push_back(p);
    }
    return out;
  }
  // "fileStageFile" events as git's name-status letters: M, A, D; a move as D of its old
  // path and A of its new one.
  std::set<std::string> as_name_status() {
    std::set<std::string> out;
    static const char* kLetters[] = {"M", "A", "D", "", ""};
    for (auto& e : named("fileStageFile")) {
      // Actions travel by name; a name outside the set fails the test here.
      const int action = static_cast<int>(
          error_set::enum_from_name<error_set::VornChangeAction>(e["action"].get<std::string>())
              .value());
      std::string path = e["path"];
      if (action == 3) {
        out.insert("D " + std::string(e["fromPath"]));
        out.insert("A " + path);
      } else {
        out.insert(std::string(kLetters[action]) + " " + path);
      }
    }
    return out;
  }
};

inline StageScope new_scope(StageOptions options = {}) {
  return StageScope{std::make_shared<StageSharedContext>(), std::make_shared<LinkStateMap>(),
                    nullptr, options};
}

// `git add -A` and what it staged, as "M path", "A path", "D path".
inline std::set<std::string> git_staged(const std::filesystem::path& root) {
  run_git(root, {"add", "-A"});
  std::string raw = run_git(root, {"diff", "--cached", "--name-status", "-z", "--no-renames"});
  std::set<std::string> out;
  std::size_t at = 0;
  while (at < raw.size()) {
    std::size_t end = raw.find('\0', at);
    std::string status = raw.substr(at, end - at);
    at = end + 1;
    end = raw.find('\0', at);
    std::string path = raw.substr(at, end - at);
    at = end + 1;
    out.insert(status.substr(0, 1) + " " + path);
  }
  return out;
}

inline std::string random_text(std::mt19937& rng, std::size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

// A committed tree: on disk, in git and as a state with clean nodes.
inline SharedState commit_random_tree(ScanWorld& w, std::mt19937& rng) {
  const char* ignore = "*.tmp\nbuild/\n";
  w.write(".gitignore", ignore);
  w.write(".vornignore", std::string(ignore) + ".git/\n");
  w.reload_filters();
  const char* folders[] = {"art", "art/tex", "code", "code/lib", "docs", "old", "old/deep"};
  for (const char* f : folders) {
    for (int i = 0; i < 6; ++i)
      w.write(std::string(f) + "/f" + std::to_string(i), random_text(rng, rng() % 3000));
  }
  w.write("README.md", "readme");
  run_git(w.root(), {"init", "-q"});
  run_git(w.root(), {"add", "-A"});
  run_git(w.root(), {"commit", "-q", "-m", "base"});
  auto state = new_empty_state();
  std::string files = run_git(w.root(), {"ls-files", "-z"});
  for (std::size_t at = 0; at < files.size();) {
    std::size_t end = files.find('\0', at);
    w.add_file(*state, files.substr(at, end - at));
    at = end + 1;
  }
  return state;
}

// Random edits git and staging both see: adds, deletes, growth, same-size rewrites (their
// times moved on), new and removed folders, ignored files, an empty folder.
inline void random_edits(ScanWorld& w, std::mt19937& rng) {
  namespace fs = std::filesystem;
  const fs::path r = w.root();
  std::vector<std::string> files;
  for (auto& e : fs::recursive_directory_iterator(r)) {
    std::string rel = fs::relative(e.path(), r).generic_string();
    if (rel.starts_with(".git") || rel.starts_with(".vorn") || !e.is_regular_file()) continue;
    files.push_back(rel);
  }
  std::sort(files.begin(), files.end());
  for (const std::string& f : files) {
    switch (rng() % 8) {
      case 0:
        fs::remove(r / f);
        break;
      case 1:
        w.write(f, w.dir.read(f) + "grown");
        break;
      case 2: {
        std::string same = w.dir.read(f);
        if (same.empty()) break;
        same[0] = same[0] == 'q' ? 'r' : 'q';
        w.write(f, same);
        fs::last_write_time(r / f, fs::last_write_time(r / f) + std::chrono::seconds(5));
        break;
      }
      default:
        break;
    }
  }
  for (int i = 0; i < 6; ++i)
    w.write("art/new" + std::to_string(rng() % 100) + ".png", random_text(rng, rng() % 100));
  w.write("fresh/a", "a");
  w.write("fresh/sub/b", "bb");
  fs::create_directories(r / "hollow");
  fs::remove_all(r / "old/deep");
  w.write("art/x.tmp", "ignored");
  w.write("build/out.o", "ignored");
}

}  // namespace vorn::revision::test
