// The commit core on real files and a real store beside its peers, one run: committing 10,000
// staged files (90% of 4-64 KiB, 10% of 1-4 MiB; --short: 1,000) with commit_state_tree
// beside `git add -A` of the same tree and beside `b3sum` hashing it; the rehash of a state of
// 100k files in 1k folders (--short: 10k in 100) with 1% of its files changed beside `git
// write-tree` after the same 1% was updated in the index; the conflict-marker scan of a 256
// MiB text (--short: 32 MiB) beside `grep -c`. Ratios and the peak resident size come last.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_repository.hpp"
#include "bench_support.hpp"
#include "git_bench_repo.hpp"
#include "short_flag.hpp"
#include "state_builder/state_builder.hpp"
#include "vorn-revision/commit/rehash.hpp"
#include "vorn-revision/commit/state_commit.hpp"
#include "vorn-revision/infer/conflict_markers.hpp"
#include "vorn-revision/nametable/name_table.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_add.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/state_tree.hpp"
#include "vorn-revision/write_token.hpp"

namespace {

namespace fs = std::filesystem;
namespace rev = vorn::revision;
namespace nf = rev::node_flags;

bool g_short = false;
// Filled through keep() and read by ratio() at the end. The key strings must match on both sides,
// and a missing key means that row did not run.
std::map<std::string, double> g_seconds;

// The folder is made on the first call and stays the same for the run. Shell scripts run with it
// as their working directory, so names such as commit_tree in them are relative to it.
fs::path root() {
  static const fs::path r = bench::temp_work_root("qm-commit-bench-");
  return r;
}
void keep(const std::string& key, double s) { bench::keep_fastest(g_seconds, key, s); }
std::string sh(const std::string& script) { return bench::sh(script, root(), "failed"); }

// ---- committing staged files ----

int commit_files() { return g_short ? 1000 : 10000; }
constexpr int kCommitFolders = 100;

// The size depends on the index alone, so write_tree and staged_state agree on it without a stat.
// File 0 gets 4,096 bytes, the small range ends at 65,535, and an index ending in 9 gets at least
// 1 MiB and less than 4 MiB.
std::uint64_t file_size(int i) {
  std::uint64_t x = static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  if (i % 10 == 9) return (1u << 20) + x % (3u << 20);  // 1-4 MiB
  return 4096 + x % (60 * 1024);                        // 4-64 KiB
}

void write_tree(const fs::path& tree) {
  std::vector<char> buffer;
  for (int i = 0; i < commit_files(); ++i) {
    const fs::path folder = tree / ("folder" + std::to_string(i % kCommitFolders));
    fs::create_directories(folder);
    buffer.resize(file_size(i));
    // Seeding with the index gives each file its own content, the same in every run. The xorshift
    // below would stay at zero forever from a zero seed; i + 1 is far too small to cancel the
    // constant.
    std::uint64_t s = 0x2545F4914F6CDD1Dull ^ static_cast<std::uint64_t>(i + 1);
    // Only whole 8-byte words are generated. Up to seven bytes at the end keep what resize() left
    // there: zeros where the buffer grew, or bytes of an earlier file.
    for (std::size_t at = 0; at + 8 <= buffer.size(); at += 8) {
      s ^= s << 13;
      s ^= s >> 7;
      s ^= s << 17;
      std::memcpy(buffer.data() + at, &s, 8);
    }
    std::ofstream(folder / ("asset_" + std::to_string(i) + ".bin"), std::ios::binary)
        .write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  }
}

// Adds one node under `parent` and returns its id, which staged_state passes back as the parent of
// a folder's files. A failed add ends the program, so no row is timed on a partial tree.
std::uint32_t add(const rev::RevisionState& state, const rev::Repository& repository,
                  std::uint32_t parent, const std::string& name, std::uint16_t flags,
                  std::uint64_t size) {
  rev::StateNode n;
  n.flags = flags;
  n.mode = 1;
  n.size = size;
  n.name_hash = rev::name_hash_lowercase(name);
  auto id = rev::add_child_node(state, repository, parent, name, n);
  if (!id) std::exit(2);
  return *id;
}

rev::SharedState staged_state(const rev::Repository& repository) {
  auto state = rev::new_empty_state();
  if (!rev::read_state_tree(*state, repository)) std::exit(2);
  {
    // Node 0 is the root, the parent of all the folders added below. The write guard is a
    // temporary that ends with this statement, so it is not held while add() works on the same
    // state.
    auto block = rev::ensure_state_block_loaded(*state, repository, 0);
    (*block)->write()->image->nodes[0].flags = nf::Staged;
  }
  std::vector<std::uint32_t> folders;
  for (int f = 0; f < kCommitFolders; ++f) {
    folders.push_back(add(*state, repository, 0, "folder" + std::to_string(f), nf::StagedAdd, 0));
  }
  // The folder and file names must repeat those of write_tree, since the commit reads the content
  // from that tree: file 205 is folder5/asset_205.bin in both.
  for (int i = 0; i < commit_files(); ++i) {
    add(*state, repository, folders[i % kCommitFolders], "asset_" + std::to_string(i) + ".bin",
        nf::File | nf::StagedAdd, file_size(i));
  }
  return state;
}

void BM_CommitOurs(benchmark::State& state) {
  const fs::path tree = root() / "commit_tree";
  // The three rows of this group share one tree. Whichever runs first writes it, so each also
  // works alone under a benchmark filter.
  if (!fs::exists(tree)) write_tree(tree);
  int run = 0;
  for (auto _ : state) {
    // A new store for each iteration, so no content is already present from an earlier commit.
    const fs::path store = root() / ("commit_store" + std::to_string(run++));
    auto repository = bench::open_bench_repository(store, tree, 9);
    repository->connection = rev::ConnectionSlot::none();
    repository->write_token = rev::repository_acquire_write_token(root() / "lock");
    rev::StateCommitInputs in;
    in.repository = repository;
    in.state = staged_state(*repository);
    in.file = tree;
    in.branch.fill(0xB1);
    in.counts = std::make_shared<rev::CommitCounters>();
    // Only the commit is inside the timed call; opening the store and building the staged state
    // come before it. The move consumes the inputs, which is why each iteration builds them again.
    keep("commit ours", bench::timed([&] {
           auto done = rev::commit_state_tree(std::move(in));
           if (!done) {
             std::fprintf(stderr, "commit failed: %s\n", done.error().to_string().c_str());
             std::exit(3);
           }
         }));
  }
}
void BM_CommitGitAdd(benchmark::State& state) {
  const fs::path tree = root() / "commit_tree";
  if (!fs::exists(tree)) write_tree(tree);
  for (auto _ : state) {
    // Starting from an empty repository makes git hash and store every file. Its folder sits
    // beside the tree, so git's own files never become part of the input.
    sh("rm -rf git_add && git init -q git_add");
    keep("commit git",
         bench::timed([] { sh("git --git-dir=git_add/.git --work-tree=commit_tree add -A"); }));
  }
}
void BM_HashB3sum(benchmark::State& state) {
  const fs::path tree = root() / "commit_tree";
  if (!fs::exists(tree)) write_tree(tree);
  for (auto _ : state) {
    // Reads and hashes the files but stores nothing. The time includes find and the start of each
    // b3sum process xargs needs for the list.
    keep("hash b3sum",
         bench::timed([] { sh("find commit_tree -type f -print0 | xargs -0 b3sum > /dev/null"); }));
  }
}

// ---- rehash of a 1% change ----

int rehash_folders() { return g_short ? 100 : 1000; }
constexpr int kRehashPerFolder = 100;
int rehash_files() { return rehash_folders() * kRehashPerFolder; }
std::string rehash_rel(int i) {
  return "folder" + std::to_string(i % rehash_folders()) + "/asset_" + std::to_string(i) + ".txt";
}
std::string rehash_content(int i, int round) {
  return "asset " + std::to_string(i) + " round " + std::to_string(round) + "\n";
}
// File i lives in folder i % rehash_folders(), so the changes gather in few folders. In the full
// run the 1,000 changed files fill folders 7, 107 and so on up to 907 completely; with --short all
// 100 are in folder7.
bool in_change(int i) { return i % 100 == 7; }

struct RehashSetup {
  std::shared_ptr<rev::Repository> repository;
  rev::SharedState state;
  std::vector<std::uint32_t> changed;  // file ids
};

// Built once, on the first call, for both sides. The git row calls it only for the repository and
// the updates file it leaves on disk.
RehashSetup& rehash_setup() {
  static RehashSetup s = [] {
    RehashSetup out;
    out.repository =
        bench::open_bench_repository(root() / "rehash_store", root() / "rehash_tree", 8);
    std::vector<rev::test::StateRow> rows;
    std::ofstream stream(root() / "stream", std::ios::binary);
    stream << "commit refs/heads/main\ncommitter T <t@example.com> 0 +0000\ndata 0\n\n";
    for (int i = 0; i < rehash_files(); ++i) {
      rows.push_back(rev::test::StateRow::file(rehash_rel(i), rehash_content(i, 0)));
      const std::string text = rehash_content(i, 0);
      // fast-import reads exactly the announced number of bytes, so the count must match the text:
      // "asset 7 round 0" with its newline is 16.
      stream << "M 100644 inline " << rehash_rel(i) << "\ndata " << text.size() << "\n"
             << text << "\n";
    }
    stream << "\n";
    // Closed here so that the buffered end of the stream is on disk before git reads it.
    stream.close();
    auto built = rev::test::build_state(*out.repository, rows);
    if (!built) std::exit(4);
    out.state = *built;
    for (int i = 0; i < rehash_files(); ++i) {
      if (!in_change(i)) continue;
      // Ids are looked up once here, so stage_change needs no path lookups.
      auto found = rev::resolve_state_path(rehash_rel(i), *out.state, *out.repository);
      if (!found) std::exit(4);
      out.changed.push_back(found->node);
    }
    sh("git init -q rehash_git && git -C rehash_git fast-import --quiet < stream && rm stream && "
       "git -C rehash_git read-tree main && git -C rehash_git write-tree > /dev/null");
    // One new blob per changed file, ready for the index updates of each round.
    std::ofstream updates(root() / "updates");
    for (int i = 0; i < rehash_files(); ++i) {
      if (!in_change(i)) continue;
      // The temporary stream closes at the end of this statement, so hash-object reads the
      // complete file.
      std::ofstream(root() / "blob") << rehash_content(i, 1);
      const std::string sha = sh("git -C rehash_git hash-object -w ../blob");
      // The cut at 40 hex digits drops the newline after the object id. The line has the form
      // update-index --index-info expects: mode, id, tab, path.
      updates << "100644 " << sha.substr(0, 40) << "\t" << rehash_rel(i) << "\n";
    }
    return out;
  }();
  return s;
}

// Gives each changed file a new content hash and stages the folders above it.
void stage_change(RehashSetup& s, int round) {
  for (std::uint32_t id : s.changed) {
    std::uint32_t at = id;
    // Climbs from the file to the root through the parent ids; for folder7/asset_7.txt that is the
    // file, folder7 and node 0. The guard is released at the end of each step, so a parent in the
    // same block can be locked again.
    for (;;) {
      auto block =
          rev::ensure_state_block_loaded(*s.state, *s.repository, rev::node_block_index(at));
      if (!block) std::exit(5);
      auto guard = (*block)->write();
      rev::StateNode& n = guard->image->nodes[rev::node_slot(at)];
      if (at == id) {
        // The round's two low bytes go into the hash, so it differs from the round before: round
        // 300 writes 44 and 1.
        n.address[0] = static_cast<std::uint8_t>(round);
        n.address[1] = static_cast<std::uint8_t>(round >> 8);
      } else {
        n.flags |= nf::Staged;
      }
      guard->mark_modified();
      if (at == 0) break;
      // `n` points into the guarded block, so the parent is read while the guard is still held.
      at = n.parent;
    }
  }
}

void BM_RehashOurs(benchmark::State& state) {
  auto& s = rehash_setup();
  int round = 1;
  for (auto _ : state) {
    // Untimed. Without a new round number the files would keep their hashes and the rehash would
    // have no change to work on.
    stage_change(s, round++);
    keep("rehash ours", bench::timed([&] {
           if (!rev::rehash_node(s.repository, s.state, 0)) std::exit(6);
         }));
  }
}
void BM_WriteTreeGit(benchmark::State& state) {
  rehash_setup();
  for (auto _ : state) {
    // read-tree puts the index back to the committed files, so the same updates are a real change
    // in every iteration. The first write-tree runs untimed, leaving only the changed folders for
    // the timed one.
    sh("git -C rehash_git read-tree main && git -C rehash_git write-tree > /dev/null && "
       "git -C rehash_git update-index --index-info < updates");
    keep("rehash git", bench::timed([] { sh("git -C rehash_git write-tree > /dev/null"); }));
  }
}

// ---- conflict-marker scan ----

std::size_t scan_mib() { return g_short ? 32 : 256; }
void scan_input() {
  const fs::path file = root() / "scan.txt";
  if (fs::exists(file)) return;
  std::ofstream out(file, std::ios::binary);
  std::string line;
  std::size_t written = 0;
  // Stops after the first line that reaches the size, so the file may exceed it by less than one
  // line.
  for (std::size_t i = 0; written < scan_mib() * 1024 * 1024; ++i) {
    line = "line " + std::to_string(i) + " of a long merged text without any markers in it\n";
    out << line;
    written += line.size();
  }
}
void BM_ScanOurs(benchmark::State& state) {
  scan_input();
  for (auto _ : state) {
    keep("scan ours", bench::timed([] {
           auto found = rev::file_has_conflict_markers(root() / "scan.txt");
           // The text holds no markers, so the scan cannot stop early at a match. A reported
           // marker is a wrong answer and ends the program.
           if (!found || *found) std::exit(7);
         }));
  }
}
void BM_ScanGrep(benchmark::State& state) {
  scan_input();
  for (auto _ : state) {
    // grep exits with 1 when it counts no lines, as here; the closing `true` keeps sh() from
    // taking that as a failure.
    keep("scan grep",
         bench::timed([] { sh("grep -c -E '^(<<<<<<<|[|]{7}|>>>>>>>) ' scan.txt; true"); }));
  }
}

// The counts are fixed because each iteration also pays for untimed set-up. Rows with three
// iterations report the fastest.
BENCHMARK(BM_CommitOurs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommitGitAdd)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashB3sum)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RehashOurs)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteTreeGit)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanOurs)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanGrep)->Iterations(3)->Unit(benchmark::kMillisecond);

// Below 1 means ours is faster: 0.5 s against 2.0 s prints 0.25. Nothing is printed when either
// row was filtered out.
void ratio(const char* what, const char* ours, const char* peer_name, const char* peer) {
  const auto o = g_seconds.find(ours);
  const auto p = g_seconds.find(peer);
  if (o == g_seconds.end() || p == g_seconds.end()) return;
  std::printf("%s: ours %.4f s, %s %.4f s, ratio ours/%s %.2f\n", what, o->second, peer_name,
              p->second, peer_name, o->second / p->second);
}

long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The kernel gives this value in KiB. stol skips the blanks after the colon and stops before
    // the unit. It covers this process alone, not the git, b3sum or grep children.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before any row runs, because the file counts and sizes are worked out from g_short at
  // each call.
  g_short = bench::take_short_flag(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ratio("commit of the staged files vs git add -A", "commit ours", "git", "commit git");
  ratio("commit of the staged files vs b3sum of them", "commit ours", "b3sum", "hash b3sum");
  ratio("rehash of a 1% change vs git write-tree", "rehash ours", "git", "rehash git");
  ratio("conflict-marker scan vs grep -c", "scan ours", "grep", "scan grep");
  std::printf("peak resident size: %ld MiB\n", peak_rss_kib() / 1024);
  std::error_code ec;
  // With the error code, a failed clean-up neither throws nor changes the exit status.
  fs::remove_all(root(), ec);
  return 0;
}
