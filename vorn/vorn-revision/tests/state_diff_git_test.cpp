#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "facilities/runtime/channel.hpp"
#include "facilities/runtime/spawn.hpp"
#include "facilities/runtime/thread_pool.hpp"
#include "state_builder/state_builder.hpp"
#include "state_repository.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-revision/state/sink/change_sink.hpp"

// Random pairs of trees committed to git and built as states of the same contents: the diff's
// file records must say what `git diff-tree -r --no-renames` says, but for the differences
// listed at expected_git_form.
namespace vorn::revision {
namespace {

namespace rt = facilities::runtime;
using test::RowKind;
using test::StateRow;

using Files = std::map<std::string, std::string>;  // path -> content

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  std::stringstream in(path);
  for (std::string part; std::getline(in, part, '/');) out.push_back(part);
  return out;
}

// No path is a file and a folder at once, and no two names of one folder differ only in case.
bool valid_tree(const Files& files) {
  std::set<std::string> folders;
  std::map<std::string, std::string> by_lower;  // lower-case path -> path (files and folders)
  for (const auto& [path, _] : files) {
    auto parts = components(path);
    std::string at;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      at += (i ? "/" : "") + parts[i];
      auto [it, fresh] = by_lower.emplace(lower(at), at);
      if (!fresh && it->second != at) return false;
      if (i + 1 < parts.size()) folders.insert(at);
    }
  }
  for (const auto& [path, _] : files) {
    if (folders.count(path)) return false;
  }
  return true;
}

std::set<std::string> folders_of(const Files& files) {
  std::set<std::string> out;
  for (const auto& [path, _] : files) {
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1))
      out.insert(path.substr(0, slash));
  }
  return out;
}

class TreePair {
 public:
  explicit TreePair(std::uint32_t seed) : rng_(seed) {}

  Files first() {
    Files files;
    const int n = pick(20, 60);
    while (static_cast<int>(files.size()) < n) {
      Files next = files;
      next[random_path()] = content();
      if (valid_tree(next)) files = std::move(next);
    }
    // A deep folder chain.
    std::string deep = "deep";
    for (int i = 0; i < pick(8, 20); ++i) deep += "/d" + std::to_string(i);
    files[deep + "/leaf.txt"] = content();
    return files;
  }

  Files second(const Files& before) {
    Files files = before;
    const int edits = pick(1, 12);
    for (int done = 0; done < edits;) {
      Files next = files;
      mutate(next);
      if (next != files && valid_tree(next)) {
        files = std::move(next);
        ++done;
      }
    }
    return files;
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  std::string content() { return "c" + std::to_string(pick(0, 1'000'000)) + "\n"; }

  std::string random_path() {
    static const char* kNames[] = {"a", "b", "c", "dir", "e.txt", "f.bin", "g", "h.c"};
    std::string out;
    const int depth = pick(1, 4);
    for (int i = 0; i < depth; ++i) out += (i ? "/" : "") + std::string(kNames[pick(0, 7)]);
    return out;
  }

  template <class Map>
  auto any_of(Map& m) {
    auto it = m.begin();
    std::advance(it, pick(0, static_cast<int>(m.size()) - 1));
    return it;
  }

  // Renames the last component of `path` to another letter case.
  std::string recase(const std::string& path) {
    auto slash = path.rfind('/');
    std::string head = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string name = path.substr(head.size());
    for (char& c : name) {
      if (std::isalpha(static_cast<unsigned char>(c)))
        c = std::isupper(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c))
                                                        : static_cast<char>(std::toupper(c));
    }
    return head + name;
  }

  void mutate(Files& files) {
    if (files.empty()) {
      files[random_path()] = content();
      return;
    }
    const std::set<std::string> folders = folders_of(files);
    switch (pick(0, 6)) {
      case 0:  // modify
        any_of(files)->second = content();
        break;
      case 1:  // delete
        files.erase(any_of(files));
        break;
      case 2:  // add
        files[random_path()] = content();
        break;
      case 3: {  // file -> folder
        auto it = any_of(files);
        std::string path = it->first;
        files.erase(it);
        files[path + "/inner"] = content();
        if (pick(0, 1)) files[path + "/sub/more.txt"] = content();
        break;
      }
      case 4: {  // folder -> file
        if (folders.empty()) break;
        std::string folder = *any_of(folders);
        for (auto it = files.begin(); it != files.end();) {
          it = it->first.starts_with(folder + "/") ? files.erase(it) : std::next(it);
        }
        files[folder] = content();
        break;
      }
      case 5: {  // case-only rename of a file, sometimes with new content
        auto it = any_of(files);
        std::string path = it->first, text = it->second;
        files.erase(it);
        files[recase(path)] = pick(0, 2) ? text : content();
        break;
      }
      case 6: {  // case-only rename of a folder
        if (folders.empty()) break;
        std::string folder = *any_of(folders);
        std::string renamed = recase(folder);
        Files out;
        for (auto& [path, text] : files) {
          out[path.starts_with(folder + "/") ? renamed + path.substr(folder.size()) : path] = text;
        }
        files = std::move(out);
        break;
      }
    }
  }

  std::mt19937 rng_;
};

std::vector<StateRow> rows_of(const Files& files) {
  std::vector<StateRow> rows;
  for (const auto& [path, text] : files) rows.push_back(StateRow::file(path, text));
  return rows;
}

// "A path", "D path", "M path" records, sorted.
using Records = std::multiset<std::string>;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Records git_diff(const std::filesystem::path& dir, const Files& one, const Files& two) {
  std::string stream;
  auto commit = [&](const char* ref, const Files& files) {
    stream += std::string("commit refs/heads/") + ref +
              "\ncommitter T <t@example.com> 0 +0000\ndata 0\n\ndeleteall\n";
    for (const auto& [path, text] : files) {
      stream +=
          "M 100644 inline " + path + "\ndata " + std::to_string(text.size()) + "\n" + text + "\n";
    }
    stream += "\n";
  };
  commit("one", one);
  commit("two", two);
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "stream", std::ios::binary) << stream;
  const std::string repo = (dir / "repo").string();
  const std::string cmd = "git init -q '" + repo + "' && git -C '" + repo +
                          "' fast-import --quiet < '" + (dir / "stream").string() +
                          "' && git -C '" + repo + "' diff-tree -r --no-renames -z one two > '" +
                          (dir / "out").string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const std::string out = read_file(dir / "out");
  Records records;
  std::vector<std::string> fields;
  for (std::size_t start = 0; start < out.size();) {
    std::size_t end = out.find('\0', start);
    if (end == std::string::npos) end = out.size();
    fields.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2)
    records.insert(std::string(1, fields[i].back()) + " " + fields[i + 1]);
  return records;
}

bool under(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// A type change reports both sides in its Delete and its Add: the deleted node is the from
// side's, the added one the to side's.
bool is_file_record(const NodeChange& c) {
  const NodeChangeState& side = c.action == ChangeAction::Delete ? c.from
                                : c.action == ChangeAction::Add  ? c.to
                                : c.to.has_valid_node()          ? c.to
                                                                 : c.from;
  return side.flags & node_flags::File;
}

// Our records in git's words. Listed differences: a case-only rename is one Move here, a
// delete and an add in git; below a folder renamed that way git names every file twice (old
// and new path), so those files come from the trees themselves. Folders (git has none) and
// records below renamed folders are left out of ours.
Records expected_git_form(const std::vector<NodeChange>& changes, const Files& one,
                          const Files& two) {
  std::vector<std::pair<std::string, std::string>> renamed_folders;
  for (const auto& c : changes) {
    if (c.action == ChangeAction::Move && !is_file_record(c))
      renamed_folders.emplace_back(std::string(c.from_path->display()),
                                   std::string(c.path.display()));
  }
  auto below_renamed = [&](const std::string& path) {
    for (const auto& [old_path, new_path] : renamed_folders) {
      if (under(path, old_path) || under(path, new_path)) return true;
    }
    return false;
  };
  Records out;
  for (const auto& c : changes) {
    const std::string path(c.path.display());
    if (!is_file_record(c) || below_renamed(path)) continue;
    switch (c.action) {
      case ChangeAction::Add:
        out.insert("A " + path);
        break;
      case ChangeAction::Delete:
        out.insert("D " + path);
        break;
      case ChangeAction::Keep:
        out.insert("M " + path);
        break;
      case ChangeAction::Move:
        out.insert("D " + std::string(c.from_path->display()));
        out.insert("A " + path);
        break;
      default:
        out.insert("? " + path);
    }
  }
  for (const auto& [old_path, new_path] : renamed_folders) {
    if (below_renamed(old_path)) continue;  // an outer rename lists these already
    for (const auto& [path, _] : one)
      if (under(path, old_path)) out.insert("D " + path);
    for (const auto& [path, _] : two)
      if (under(path, new_path)) out.insert("A " + path);
  }
  return out;
}

enum class SinkKind { Vector, Channel };

// The diff of two states on a pool of `workers` threads, into a list or through a channel of
// one entry drained on this thread.
std::vector<NodeChange> diff_on(std::size_t workers, SinkKind kind,
                                const std::shared_ptr<const Repository>& r,
                                const SharedState& before, const SharedState& after) {
  rt::ThreadPool pool = rt::ThreadPool::fixed("diff-test", workers);
  std::vector<NodeChange> changes;
  if (kind == SinkKind::Vector) {
    auto done = rt::spawn(pool.handle(), [&] {
                  ChangeSink sink(changes);
                  return walk_state_changes(std::nullopt, r, before, r, after, sink, 0);
                }).join();
    EXPECT_TRUE(done && *done) << (done && !*done ? done->error().to_string() : "");
    return changes;
  }
  auto [tx, rx] = rt::bounded_channel<NodeChange>(1);
  auto handle = rt::spawn(pool.handle(), [&, tx = std::move(tx)]() mutable {
    ChangeSink sink(std::move(tx));
    return walk_state_changes(std::nullopt, r, before, r, after, sink, 0);
  });
  while (auto c = rx.recv()) changes.push_back(std::move(*c));
  auto done = handle.join();
  EXPECT_TRUE(done && *done) << (done && !*done ? done->error().to_string() : "");
  return changes;
}

TEST(StateDiffAgainstGit, RandomTreePairsMatchDiffTree) {
  auto r = test::memory_repository();
  testing_support::TempDir dir("diffgit");
  for (std::uint32_t seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TreePair gen(seed);
    const Files one = gen.first();
    const Files two = gen.second(one);
    const Records git = git_diff(dir.path() / std::to_string(seed), one, two);
    auto before = test::write_state(*r, rows_of(one));
    auto after = test::write_state(*r, rows_of(two));
    ASSERT_TRUE(before && after);
    for (std::size_t workers : {1, 8}) {
      for (SinkKind kind : {SinkKind::Vector, SinkKind::Channel}) {
        SCOPED_TRACE("workers " + std::to_string(workers) +
                     (kind == SinkKind::Vector ? " vector" : " channel"));
        // States read anew for each run: nothing of an earlier run is cached.
        auto b = test::reread_state(*r, before->address);
        auto a = test::reread_state(*r, after->address);
        ASSERT_TRUE(b && a);
        auto changes = diff_on(workers, kind, r, *b, *a);
        EXPECT_EQ(expected_git_form(changes, one, two), git);
      }
    }
  }
}

}  // namespace
}  // namespace vorn::revision
