// The submit of a 1% edit beside git: an art tree of 2,048 MiB (--short: 64 MiB) committed and
// pushed to the loopback remote, then `art-tree --mutate 1` and the service's submit of the
// changed files (stage, commit, push, the refreshes); beside `git add -A && git commit && git
// push` of the same trees to a local bare repository. Then the thumbnail promotion of a commit
// of 10,000 files (--short: 1,000), each with a render cached under its working-copy key, on a
// real "file-metadata.db"; beside the sqlite3 shell copying the same rows to the same blob keys
// in one transaction on a copy of that database. Seconds and bytes sent, with the ratios
// against their targets, are printed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "bench_calls.hpp"
#include "bench_support.hpp"
#include "desktop/vorn_thumbnail_promotion.hpp"
#include "qm2-core/projects.hpp"
#include "qm2-file-metadata/cache_db.hpp"
#include "qm2-file-metadata/provider.hpp"
#include "qm2-vcs/arena_tree.hpp"
#include "qm2-vorn-service/actions/submit.hpp"
#include "qm2-vorn/ops/branch_info.hpp"
#include "short_flag.hpp"
#include "vorn-grpc-server/loopback_remote.hpp"
#include "vorn/branch_push.hpp"
#include "vorn/library_start.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::testing::LoopbackRemote;

// Set at the top of main, before any benchmark runs. The sizes below are functions, so they read
// the flag when a setup asks for them.
bool g_short = false;
std::map<std::string, double> g_seconds;
// Filled by the two submit benchmarks alone. A run filtered to the promotions leaves it empty, and
// main then skips the art tree lines.
std::map<std::string, std::uint64_t> g_bytes;

int mib() { return g_short ? 64 : 2048; }
fs::path root() {
  // Evaluated on the first call; later calls return the same path, so both setups and the final
  // removal in main work on one folder.
  static const fs::path r = bench::temp_work_root("qm-submit-bench-");
  return r;
}
using bench::fail;
// Used twice on each tree: with an empty `extra` for the first content, then with " --mutate 1"
// for the edit. The caller supplies the leading space.
void art_tree(const fs::path& at, const std::string& extra) {
  bench::art_tree(fs::path(QM_SHARED_DIR) / "tools", at, mib(), extra, root());
}

using bench::check;
using bench::in_call;

struct Setup {
  LoopbackRemote remote;
  fs::path ours = root() / "ours";
  fs::path git = root() / "git";
  fs::path bare = root() / "bare.git";
};

// Builds both sides on first use, so a run filtered to one submit benchmark still pays for both
// trees. The object is never deleted, which keeps the loopback remote alive until the process
// ends.
Setup& setup() {
  static Setup* s = [] {
    auto* made = new Setup;
    // Each setup starts the library itself because main does not, and a filter may run either
    // group alone.
    vorn::start_library();
    bench::create_repository(made->ours, made->remote.address() + "/team/bench", false);
    art_tree(made->ours, "");
    bench::stage_and_commit(made->ours, {""}, "art");
    // The first push happens here, outside the timing, so the timed submit has only the edit left
    // to send.
    check(in_call(made->ours, false, [&] { return vorn::branch::push({"", 0}); }), "push");

    art_tree(made->git, "");
    bench::sh("git init -q --bare " + made->bare.string(), root());
    // The identity is given on the command line, so the commit does not depend on the machine's
    // git configuration. Pushing HEAD to refs/heads/main works whatever the local default branch
    // is called.
    bench::sh(
        "git init -q && git add -A && git -c user.name=b -c user.email=b@example.invalid "
        "commit -q -m art && git push -q " +
            made->bare.string() + " HEAD:refs/heads/main",
        made->git, "git first push failed");
    return made;
  }();
  return *s;
}

void BM_SubmitOurs(benchmark::State& state) {
  Setup& s = setup();
  art_tree(s.ours, " --mutate 1");
  // What the page hands the submit: the changed files of the working copy.
  auto status =
      qm2::vorn_backend::branch_info(s.ours, "", qm2::vorn_backend::fresh_op_context(), true);
  if (!status) fail("status failed");
  std::vector<std::string> selection;
  for (const auto& f : status->files) selection.push_back(f.path);
  // The service is opened before the loop, so its start is not part of the measured time, and
  // neither are the mutation and the status call.
  auto service = qm2::vorn_service::open_vorn_service(s.ours);
  for (auto _ : state) {
    // Drops the writes of the setup's first push; otherwise the sum below would count the whole
    // art tree.
    s.remote.clear_writes();
    const double t = bench::timed([&] {
      auto done = qm2::vorn_service::submit_changes(*service, qm2::vorn_backend::fresh_op_context(),
                                                    "edit", selection, false, nullptr);
      // A submit can return a value without having pushed. Only the Pushed outcome is accepted, so
      // a commit that stayed local is not timed as a full submit.
      if (!done || !std::holds_alternative<qm2::vorn_service::SubmitOutcome::Pushed>(done->value))
        fail("submit did not push");
    });
    bench::keep_fastest(g_seconds, "submit ours", t);
    std::uint64_t bytes = 0;
    for (const auto& w : s.remote.writes()) bytes += w.bytes;
    g_bytes["submit ours"] = bytes;
  }
}

void BM_SubmitGit(benchmark::State& state) {
  Setup& s = setup();
  art_tree(s.git, " --mutate 1");
  for (auto _ : state) {
    // Git's bytes are the growth of the bare repository on disk across the push, while our side
    // adds up the writes the remote recorded.
    const std::uint64_t before = bench::folder_bytes(s.bare);
    const double t = bench::timed([&] {
      bench::sh(
          "git add -A && git -c user.name=b -c user.email=b@example.invalid commit -q -m "
          "edit && git push -q " +
              s.bare.string() + " HEAD:refs/heads/main",
          s.git, "git submit failed");
    });
    bench::keep_fastest(g_seconds, "submit git", t);
    g_bytes["submit git"] = bench::folder_bytes(s.bare) - before;
  }
}

namespace fm = qm2::file_metadata;
using qm2::core::ContentRef;

int promoted_files() { return g_short ? 1000 : 10000; }

// A committed repository of small files, each with a low-resolution render cached under its
// working-copy key; the database is copied for the shell before anything is promoted.
struct PromotionSetup {
  // The later paths are initialised from `data`, so it must stay declared before them.
  fs::path repo = root() / "promote";
  fs::path data = root() / "thumbs";
  fs::path db = data / "file-metadata.db";
  fs::path peer_db = data / "peer.db";
  fs::path peer_script = data / "promote.sql";
  std::vector<std::string> paths;
  std::shared_ptr<qm2::vorn_service::VornProjectService> service;
  std::string commit;
};

// Makes an SQL string literal by doubling each single quote: it's becomes 'it''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

PromotionSetup& promotion_setup() {
  static PromotionSetup* s = [] {
    auto* made = new PromotionSetup;
    vorn::start_library();
    bench::create_repository(made->repo, "promote", true);
    for (int i = 0; i < promoted_files(); ++i) {
      char name[32];
      // A hundred files to a folder: i = 1234 gives d012/f01234.png.
      std::snprintf(name, sizeof name, "d%03d/f%05d.png", i / 100, i);
      made->paths.push_back(name);
      fs::create_directories((made->repo / name).parent_path());
      // The name is part of the content, so no two files are equal. Equal files could share one
      // blob key, and the row count checked after the promotion would fall short.
      std::ofstream(made->repo / name) << "pixels of " << name;
    }
    bench::stage_and_commit(made->repo, {""}, "files");
    made->service = qm2::vorn_service::open_vorn_service(made->repo);
    // Must follow the commit: the blob ids looked up below come from this loaded tree.
    if (!made->service->load_tree()) fail("load_tree failed");
    auto status = qm2::vorn_backend::branch_info(made->repo, "",
                                                 qm2::vorn_backend::fresh_op_context(), false);
    if (!status) fail("status failed");
    made->commit = status->revision;

    // The renders as the cache has them before the commit, written by the shell in one go.
    fs::create_directories(made->data);
    // Opened for its effect on the file: the `renders` table has to exist before the shell inserts
    // into it. The returned connection is a temporary, gone by the end of the condition.
    if (!fm::open_thumbnail_cache(made->db, made->data / "files")) fail("cache open failed");
    std::string rows = "BEGIN;\n";
    std::string copies = "BEGIN;\n";
    auto tree = made->service->state()->tree.read();
    if (!tree->has_value()) fail("no tree");
    for (const auto& rel : made->paths) {
      // Each file needs two keys: the working-copy key its render is stored under now, and the
      // blob id the promotion copies it to.
      auto key = ContentRef::working_copy(made->repo / rel, rel);
      const auto* node = qm2::vcs::node_at(**tree, rel);
      if (!key || !node || !node->blob_id) fail("no key or address for " + rel);
      // There is no column list, so the seven values must match the table's column order.
      rows += "INSERT INTO renders VALUES (" + quoted(key->content_key()) +
              ", 'workdir', 'low', NULL, '{\"width\":1}', 1, 1);\n";
      // The copy changes only the key, the kind and `used_at` (1 becomes 2); the other columns
      // come from the working-copy row.
      copies +=
          "INSERT OR IGNORE INTO renders (content_key, content_kind, resolution, "
          "image_sha, metadata, created_at, used_at) SELECT " +
          quoted(*node->blob_id) +
          ", 'version', resolution, image_sha, metadata, created_at, 2 FROM renders "
          "WHERE content_key = " +
          quoted(key->content_key()) + ";\n";
    }
    // The read lock is held until here because `node` points into the tree.
    tree.unlock();
    // The streams are temporaries, closed at the end of each statement, so the shell reads
    // complete scripts.
    std::ofstream(made->data / "rows.sql") << rows << "COMMIT;\n";
    std::ofstream(made->peer_script) << copies << "COMMIT;\n";
    bench::sh("sqlite3 " + made->db.string() + " < rows.sql", made->data, "render rows failed");
    // Copied after the rows are in and before any promotion, so both sides start from the same
    // rows, none of them of kind 'version'.
    fs::copy_file(made->db, made->peer_db);
    return made;
  }();
  return *s;
}

// Returns the shell's printed text; the callers' std::stoi stops at the trailing newline.
std::string count_versions(const fs::path& db) {
  return bench::sh(
      "sqlite3 " + db.string() + " \"SELECT COUNT(*) FROM renders WHERE content_kind = 'version'\"",
      db.parent_path());
}

void BM_PromotionOurs(benchmark::State& state) {
  PromotionSetup& s = promotion_setup();
  auto connection = fm::open_thumbnail_cache(s.db, s.data / "files");
  if (!connection) fail("cache open failed");
  auto cache = std::make_shared<fm::MetadataProvider>(
      s.data / "files", std::move(*connection), std::make_shared<qm2::core::ExtractorRegistry>());
  // Recording the pending promotion and computing the fingerprints for the job both happen before
  // the timed loop.
  if (!cache->add_pending_promotion(s.commit, s.repo, s.paths, 1)) fail("pending row failed");
  desktop::PromotionJob job{s.repo, s.commit, desktop::compute_staged_fingerprints(s.repo, s.paths),
                            std::nullopt,
                            desktop::PromotionHandles{s.service, cache, nullptr, nullptr}};
  for (auto _ : state) {
    bench::keep_fastest(g_seconds, "promotion ours",
                        bench::timed([&] { desktop::run_thumbnail_promotion(job); }));
  }
  // The database started without 'version' rows, so the count must equal the number of files
  // exactly.
  if (std::stoi(count_versions(s.db)) != promoted_files()) fail("promotion copied too little");
}

void BM_PromotionSqlite(benchmark::State& state) {
  PromotionSetup& s = promotion_setup();
  for (auto _ : state) {
    // The time includes starting the shell and reading the script, not just the transaction.
    bench::keep_fastest(g_seconds, "promotion sqlite3", bench::timed([&] {
                          bench::sh(
                              "sqlite3 " + s.peer_db.string() + " < " + s.peer_script.string(),
                              s.data, "sqlite3 copies failed");
                        }));
  }
  if (std::stoi(count_versions(s.peer_db)) != promoted_files()) fail("sqlite3 copied too little");
}

// One iteration each, because the work is used up: the edit is made once before the loop, and a
// second `git commit` would find nothing to commit and fail. A second run of the copies would
// insert nothing.
BENCHMARK(BM_SubmitOurs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubmitGit)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PromotionOurs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PromotionSqlite)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  g_short = bench::take_short_flag(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_bytes.empty()) std::printf("art tree: %d MiB, 1%% edited\n", mib());
  for (const auto& [key, bytes] : g_bytes)
    std::printf("%s: %.2f s, %.1f MiB sent\n", key.c_str(), g_seconds[key], bytes / 1048576.0);
  bench::print_target_ratio(g_seconds, "submit vs git add, commit and push", "submit ours",
                            "submit git", 0.5);
  // Looking up a missing key inserts zero, so this guards the division when the git side did not
  // run. As an example, 30 MiB against 20 MiB gives 1.50x, which meets the target.
  if (g_bytes["submit git"] > 0) {
    const double ratio =
        static_cast<double>(g_bytes["submit ours"]) / static_cast<double>(g_bytes["submit git"]);
    std::printf("bytes sent vs git's: %.2fx (target <= 2x: %s)\n", ratio,
                ratio <= 2.0 ? "met" : "missed");
  }
  std::printf("promotion of %d staged files: ours %.3f s, sqlite3 shell %.3f s\n", promoted_files(),
              g_seconds["promotion ours"], g_seconds["promotion sqlite3"]);
  bench::print_target_ratio(g_seconds, "promotion vs the same row copies in one transaction",
                            "promotion ours", "promotion sqlite3", 3.0);
  std::error_code ec;
  // With the error code overload a failed removal does not throw, and the run still ends with 0.
  fs::remove_all(root(), ec);
  return 0;
}
