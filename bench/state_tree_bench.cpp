// The revision state tree on a real local store, beside git doing the same work on the same
// tree (100k files in 1k folders; --short: 10k in 100): writing the whole state beside
// `git update-index --index-info` + `git write-tree`, one changed file written again beside
// `git update-index --cacheinfo` + `git write-tree`, and 10k path lookups beside
// `git cat-file --batch-check`, and the changes between two states that differ in 1% of their
// files beside `git diff-tree -r` of the two trees. Ratios are printed at the end of one run.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "bench_repository.hpp"
#include "facilities/process/run.hpp"
#include "short_flag.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/node/node_add.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/sink/change_sink.hpp"
#include "vorn-revision/state/state_write.hpp"
#include "vorn-revision/store_selection.hpp"

namespace {

namespace fs = std::filesystem;
namespace proc = facilities::process;
namespace rev = vorn::revision;

bool g_short = false;
// Holds one value per key, written through keep() and read by ratio() after the run. A key is
// written out in both places and must be the same in both.
std::map<std::string, double> g_seconds;

int folders() { return g_short ? 100 : 1000; }
constexpr int kFilesPerFolder = 100;
// Shared by the lookup file made for git and the path list made for us, so both sides resolve the
// same number of paths.
constexpr int kLookups = 10000;

fs::path work_root() {
  static const fs::path root = bench::temp_work_root("qm-state-tree-bench-");
  return root;
}

std::string run(const std::string& script, const fs::path& cwd) {
  return bench::sh(script, cwd, "failed");
}

[[noreturn]] void fail(const char* what, const vorn::error_set::StateError& e) {
  std::fprintf(stderr, "%s failed: %s\n", what, e.debug_string().c_str());
  std::exit(5);
}

void keep(const std::string& key, double s) { bench::keep_fastest(g_seconds, key, s); }

using bench::timed;

std::string folder_name(int f) { return "folder" + std::to_string(f); }
std::string file_name(int f, int i) {
  return "asset_" + std::to_string(f) + "_" + std::to_string(i) + ".psd";
}

// The same folder serves as both path arguments, since our side has no working files here: its
// nodes are made in memory.
std::shared_ptr<rev::Repository> repository() {
  static std::shared_ptr<rev::Repository> repo = [] {
    const fs::path base = work_root() / "vorn";
    return bench::open_bench_repository(base, base, 7);
  }();
  return repo;
}

// One file's node: a content address made from its numbers.
rev::StateNode file_node(int f, int i, std::uint8_t salt = 0) {
  rev::StateNode n;
  n.flags = rev::node_flags::File;
  n.size = 1000 + i;
  // Bytes 0 to 3 hold the folder number, 4 to 7 the file number and byte 8 the salt, so each file
  // of the tree has an address of its own without any content being hashed. Byte 9 is left for
  // BM_ChangeCollectionOurs to change.
  std::memcpy(n.address.data(), &f, 4);
  std::memcpy(n.address.data() + 4, &i, 4);
  n.address[8] = salt;
  return n;
}

// Builds the tree from the root, node 0, downwards: a folder has to be added first because its
// returned id is the parent of its files. Nothing is written to the store until the caller does
// so.
rev::SharedState build_state() {
  const auto& repo = *repository();
  auto state = rev::new_empty_state();
  for (int f = 0; f < folders(); ++f) {
    // The File flag is what sets a file apart; a folder node is left without it.
    rev::StateNode dir;
    dir.name_hash = rev::name_hash_lowercase(folder_name(f));
    std::memcpy(dir.address.data(), &f, 4);  // folders carry addresses, as commits leave them
    auto folder = rev::add_child_node(*state, repo, 0, folder_name(f), dir);
    for (int i = 0; i < kFilesPerFolder; ++i) {
      auto node = file_node(f, i);
      // The hash of the lower-cased name is set by the caller, in addition to the name passed
      // along, for folders and files alike.
      node.name_hash = rev::name_hash_lowercase(file_name(f, i));
      (void)rev::add_child_node(*state, repo, *folder, file_name(f, i), node);
    }
  }
  return state;
}

// Address of the base state. BM_StateWriteOurs sets it, and the change, lookup and collection
// benchmarks on our side read it, so the write has to run before them.
vorn::error_set::Hash g_stored;

void BM_StateWriteOurs(benchmark::State& st) {
  for (auto _ : st) {
    double s = timed([] {
      // Building the tree in memory is part of the timing, as git's side also has to build its
      // index from a list before it writes the tree.
      auto state = build_state();
      auto hash = rev::write_revision_state(*state, *repository());
      if (!hash) std::exit(2);
      g_stored = *hash;
    });
    st.SetIterationTime(s);
    keep("write ours", s);
  }
}

// Prepares the repository and its input files once, outside the timings. The streams close when
// the lambda returns, so the lists are complete before a git command reads them.
const fs::path& git_repo() {
  static const fs::path dir = [] {
    const auto d = work_root() / "git";
    fs::create_directories(d);
    // The single blob stands behind each path, and it is really stored because `git write-tree`
    // refuses entries whose objects do not exist.
    run("git init -q -b main && printf x | git hash-object -w --stdin > blob", d);
    std::string blob = run("cat blob", d);
    blob.resize(40);
    std::ofstream list(d / "index-info");
    for (int f = 0; f < folders(); ++f)
      for (int i = 0; i < kFilesPerFolder; ++i)
        list << "100644 " << blob << "\t" << folder_name(f) << "/" << file_name(f, i) << "\n";
    // The tree hash is not known yet, so each line starts with the word TREE, which BM_LookupsGit
    // replaces once the tree is written.
    std::ofstream lookups(d / "lookups");
    for (int k = 0; k < kLookups; ++k) {
      // Spreads the lookups over the tree: k = 1 gives folder 919, file 31, and k = 2 gives folder
      // 838, file 62. With 1000 folders the pairs repeat after 1,000 steps, so a path comes up ten
      // times. BM_LookupsOurs must use the same formula.
      int f = (k * 7919) % folders(), i = (k * 31) % kFilesPerFolder;
      lookups << "TREE:" << folder_name(f) << "/" << file_name(f, i) << "\n";
    }
    return d;
  }();
  return dir;
}

void BM_StateWriteGit(benchmark::State& st) {
  const auto& d = git_repo();
  for (auto _ : st) {
    double s = timed([&] {
      // The index is removed each time, so git fills a new one from the list instead of updating
      // the entries it already has.
      run("rm -f .git/index && git update-index --index-info < index-info && git write-tree > tree",
          d);
    });
    st.SetIterationTime(s);
    keep("write git", s);
  }
}

void BM_OneFileChangeOurs(benchmark::State& st) {
  const auto& repo = *repository();
  // Starts at 1 because the base state holds 0 in this byte. It goes up with each iteration, so
  // the file gets a new address each time and the state written is not one written just before.
  std::uint8_t salt = 1;
  for (auto _ : st) {
    double s = timed([&] {
      // Each iteration starts again from the stored base, and g_stored is not moved on. The time
      // therefore covers the read, the path lookup, the edit and the write.
      auto state = rev::read_state_data(rev::state_content_address(g_stored), repo);
      if (!state) fail("read", state.error());
      auto found = rev::resolve_state_path(folder_name(3) + "/" + file_name(3, 5), **state, repo);
      if (!found) fail("resolve", found.error());
      // A node id splits into a block index and a slot within the block. The block has to be
      // loaded before its image can be touched.
      auto block =
          rev::ensure_state_block_loaded(**state, repo, rev::node_block_index(found->node));
      if (!block) fail("load", block.error());
      {
        // The write guard ends with this inner scope, so the lock is no longer held when the block
        // is marked and the state is written.
        auto g = (*block)->write();
        g->image->nodes[rev::node_slot(found->node)].address[8] = salt++;
      }
      // The address was changed straight in the block's image, so the block and then the state are
      // marked as modified by hand before the write.
      rev::mark_block_modified(**state, *block, rev::node_block_index(found->node));
      rev::state_mark_modified(**state);
      if (!rev::write_revision_state(**state, repo)) std::exit(3);
    });
    st.SetIterationTime(s);
    keep("change ours", s);
  }
}

void BM_OneFileChangeGit(benchmark::State& st) {
  const auto& d = git_repo();
  // Fills the index before the loop, so the timing covers one changed entry and not the whole
  // list. The path is then already present, and `--cacheinfo` needs no `--add`.
  run("rm -f .git/index && git update-index --index-info < index-info", d);
  // Used as the file's content, so each iteration makes a different blob.
  int n = 0;
  for (auto _ : st) {
    // The script starts three git commands: one stores the blob, one puts it in the index and one
    // writes the tree. The cost of starting them is part of git's time.
    const std::string script =
        "printf " + std::to_string(n++) +
        " | git hash-object -w --stdin > b2 && git update-index --cacheinfo 100644,$(cat b2)," +
        folder_name(3) + "/" + file_name(3, 5) + " && git write-tree > tree";
    double s = timed([&] { run(script, d); });
    st.SetIterationTime(s);
    keep("change git", s);
  }
}

void BM_LookupsOurs(benchmark::State& st) {
  const auto& repo = *repository();
  // Read once, outside the timing, and used by all iterations, so the figure is for path lookups
  // on a state that is already open.
  auto state = rev::read_state_data(rev::state_content_address(g_stored), repo);
  std::vector<std::string> paths;
  for (int k = 0; k < kLookups; ++k) {
    int f = (k * 7919) % folders(), i = (k * 31) % kFilesPerFolder;
    paths.push_back(folder_name(f) + "/" + file_name(f, i));
  }
  for (auto _ : st) {
    double s = timed([&] {
      for (const auto& p : paths)
        if (!rev::resolve_state_path(p, **state, repo)) std::exit(4);
    });
    st.SetIterationTime(s);
    keep("lookups ours", s);
  }
}

void BM_LookupsGit(benchmark::State& st) {
  const auto& d = git_repo();
  run("rm -f .git/index && git update-index --index-info < index-info && git write-tree > tree", d);
  std::string tree = run("cat tree", d).substr(0, 40);
  // Turns each template line into "<tree hash>:folder919/asset_919_31.psd". The result goes to a
  // second file, so the template can be used again.
  run("sed 's/^TREE/" + tree + "/' lookups > lookups.real", d);
  for (auto _ : st) {
    // One git process answers the whole list, so its start-up is spread over the 10,000 lookups.
    double s = timed([&] { run("git cat-file --batch-check < lookups.real > /dev/null", d); });
    st.SetIterationTime(s);
    keep("lookups git", s);
  }
}

// The file of folder f that the 1% change touches.
int changed_file(int f) { return f % kFilesPerFolder; }

// Address of the state with the 1% change, written by the set-up of BM_ChangeCollectionOurs before
// its timed loop.
vorn::error_set::Hash g_changed;

void BM_ChangeCollectionOurs(benchmark::State& st) {
  const auto& repo = *repository();
  {
    auto state = rev::read_state_data(rev::state_content_address(g_stored), repo);
    if (!state) fail("read", state.error());
    for (int f = 0; f < folders(); ++f) {
      // The folder is changed along with its file. build_state gives folders addresses made from
      // their number, not from their children, so a new file address would not show in the folder
      // by itself.
      for (const std::string& path :
           {folder_name(f) + "/" + file_name(f, changed_file(f)), folder_name(f)}) {
        auto found = rev::resolve_state_path(path, **state, repo);
        if (!found) fail("resolve", found.error());
        auto block =
            rev::ensure_state_block_loaded(**state, repo, rev::node_block_index(found->node));
        if (!block) fail("load", block.error());
        (*block)->write()->image->nodes[rev::node_slot(found->node)].address[9] = 1;
        // Marked after each edit, since file and folder nodes may lie in different blocks. The
        // state as a whole needs its mark just once, after the loop.
        rev::mark_block_modified(**state, *block, rev::node_block_index(found->node));
      }
    }
    rev::state_mark_modified(**state);
    auto hash = rev::write_revision_state(**state, repo);
    if (!hash) fail("write", hash.error());
    g_changed = *hash;
  }
  for (auto _ : st) {
    double s = timed([&] {
      // Both states are read inside the timing, because `git diff-tree` also has to read its two
      // trees from the store.
      auto before = rev::read_state_data(rev::state_content_address(g_stored), repo);
      auto after = rev::read_state_data(rev::state_content_address(g_changed), repo);
      if (!before || !after) std::exit(6);
      auto changes =
          rev::collect_state_changes(std::nullopt, repository(), *before, repository(), *after, 0);
      if (!changes) fail("collect", changes.error());
      // One changed file per folder must come out, 1,000 or 100 with --short. The folders whose
      // addresses changed must not be listed, and any other count ends the run.
      if (changes->size() != static_cast<std::size_t>(folders())) {
        std::fprintf(stderr, "collected %zu changes\n", changes->size());
        std::exit(6);
      }
    });
    st.SetIterationTime(s);
    keep("collect ours", s);
  }
}

void BM_ChangeCollectionGit(benchmark::State& st) {
  const auto& d = git_repo();
  run("rm -f .git/index && git update-index --index-info < index-info && git write-tree > tree", d);
  std::string blob = run("printf y | git hash-object -w --stdin", d).substr(0, 40);
  {
    // The inner scope closes the stream, so the list is fully written before git reads it.
    std::ofstream list(d / "index-info-changed");
    for (int f = 0; f < folders(); ++f)
      list << "100644 " << blob << "\t" << folder_name(f) << "/" << file_name(f, changed_file(f))
           << "\n";
  }
  // The index still holds the base tree, so listing the changed files is enough; writing it again
  // gives the second tree.
  run("git update-index --index-info < index-info-changed && git write-tree > tree2", d);
  const std::string script = "git diff-tree -r $(cat tree) $(cat tree2) | wc -l > count";
  run(script, d);
  // Checks that git sees the same number of changes as our side. `-r` goes down into folders and
  // prints one line per file, so the line count equals the folder count.
  if (std::stoi(run("cat count", d)) != folders()) {
    std::fprintf(stderr, "git listed %s changes\n", run("cat count", d).c_str());
    std::exit(6);
  }
  for (auto _ : st) {
    double s = timed([&] { run("git diff-tree -r $(cat tree) $(cat tree2) > /dev/null", d); });
    st.SetIterationTime(s);
    keep("collect git", s);
  }
}

#define QM_BENCH(f) BENCHMARK(f)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime()
// Benchmarks run in the order of registration, and this one sets g_stored, so it must stay ahead
// of the others on our side.
QM_BENCH(BM_StateWriteOurs);
QM_BENCH(BM_StateWriteGit);
QM_BENCH(BM_OneFileChangeOurs);
QM_BENCH(BM_OneFileChangeGit);
QM_BENCH(BM_LookupsOurs);
QM_BENCH(BM_LookupsGit);
QM_BENCH(BM_ChangeCollectionOurs);
QM_BENCH(BM_ChangeCollectionGit);

void ratio(const std::string& what, const std::string& ours, const std::string& peer) {
  // A pair is skipped when a filter left out either side. Testing with count() first also keeps
  // operator[] from adding a zero that would then be divided by.
  if (!g_seconds.count(ours) || !g_seconds.count(peer)) return;
  std::printf("%s: ours %.4f s, git %.4f s, ratio ours/git %.2f\n", what.c_str(), g_seconds[ours],
              g_seconds[peer], g_seconds[ours] / g_seconds[peer]);
}

}  // namespace

int main(int argc, char** argv) {
  // Read before the benchmarks run, because the state and git's lists are sized by folders() when
  // they are built.
  g_short = bench::take_short_flag(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Added to each printed line so that a short run can be told from a full one: " (100000 files in
  // 1000 folders)" or " (10000 files in 100 folders)".
  const std::string shape = " (" + std::to_string(folders() * kFilesPerFolder) + " files in " +
                            std::to_string(folders()) + " folders)";
  ratio("state build and write beside update-index --index-info + write-tree" + shape, "write ours",
        "write git");
  ratio("one changed file written beside update-index --cacheinfo + write-tree" + shape,
        "change ours", "change git");
  ratio(std::to_string(kLookups) + " path lookups beside cat-file --batch-check" + shape,
        "lookups ours", "lookups git");
  ratio("changes between two states differing in 1% of their files beside diff-tree -r" + shape,
        "collect ours", "collect git");
  std::error_code ec;
  fs::remove_all(work_root(), ec);
  return 0;
}
