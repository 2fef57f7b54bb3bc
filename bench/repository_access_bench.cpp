// Repository access, one run, as ratios of medians: a local repository create through the
// client API (folder, identity files, stores, registration, first branch, metadata record,
// flush) beside `git init -q`; the revision-only status of a working copy of 1,000 files beside
// `git status --porcelain=v2 --branch` of the same files; and the status count of 100,000
// files in 1,000 folders (--short: 10,000 in 100) beside `git ls-files` of an index holding
// the same paths. States, anchors and stores are the real ones; the branch records the status
// reads are kept in memory (their own code is not built yet), which the rows say.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "facilities/process/run.hpp"
#include "short_flag.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/metadata_record.hpp"
#include "vorn-revision/node/node_add.hpp"
#include "vorn-revision/repository/repository_status.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-revision/state/state_write.hpp"
#include "vorn/repository_create.hpp"

namespace {

namespace fs = std::filesystem;
namespace rev = vorn::revision;
namespace proc = facilities::process;

// Takes the samples by value, so sorting leaves the caller's vector in run order. An even count
// gives the upper of the two middle samples: 50 runs yield v[25], 15 yield v[7]. At least one
// sample is needed, since an empty vector has no v[0] to read.
double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Times each call of run on its own and passes it the run index, which lets a caller give every
// run a fresh folder. No warm-up run is dropped; the median is what keeps a slow first run from
// weighing on the figure.
template <class F>
std::vector<double> time_runs(int runs, F&& run) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    run(i);
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return ms;
}

// Returns the script's standard output. A launch that fails or a non-zero exit ends the whole
// process with code 1, so callers use the text unchecked and a failed command never counts as a
// fast sample. Timed calls include the start of the shell.
std::string sh(const std::string& script, const fs::path& cwd) {
  proc::Command c("sh");
  c.args = {"-c", script};
  c.cwd = cwd;
  c.set_env("LC_ALL", "C.UTF-8");
  auto r = proc::run(c);
  if (!r || !r->status.success()) {
    std::fprintf(stderr, "failed: %s\n", script.c_str());
    std::exit(1);
  }
  return r->out;
}

void ratio(const char* row, const std::vector<double>& ours, const std::vector<double>& peer,
           const char* peer_name, int runs) {
  // Both medians are in milliseconds, so the units cancel in a / b: a ratio below 1 means ours was
  // faster.
  const double a = median_ms(ours), b = median_ms(peer);
  std::printf("%s (%d runs): ours median %.2f ms; %s median %.2f ms; ratio %.2f\n", row, runs, a,
              peer_name, b, a / b);
}

// A written state of `folders` x `files` files named d<i>/f<j>.
vorn::error_set::Hash write_tree(const rev::Repository& r, int folders, int files) {
  auto state = rev::new_empty_state();
  for (int d = 0; d < folders; ++d) {
    const std::string dn = "d" + std::to_string(d);
    rev::StateNode dir;
    dir.name_hash = rev::name_hash_lowercase(dn);
    // The folder goes in first, under node 0, because the id it returns is the parent of the files
    // added below.
    auto id = rev::add_child_node(*state, r, 0, dn, dir);
    if (!id) std::exit(2);
    for (int f = 0; f < files; ++f) {
      const std::string fn = "f" + std::to_string(f);
      rev::StateNode file;
      file.flags = rev::node_flags::File;
      file.name_hash = rev::name_hash_lowercase(fn);
      // The address is a marker, not the hash of any content: no file body is written here. File
      // numbers stay below 100 in the calls below, so they fit the byte; f7 has the same address
      // in every folder.
      file.address[0] = static_cast<std::uint8_t>(f);
      if (!rev::add_child_node(*state, r, *id, fn, file)) std::exit(2);
    }
  }
  // The number is set before the write, so the written state carries it.
  state->data.write()->set_revision_number(1);
  rev::state_mark_modified(*state);
  auto written = rev::write_revision_state(*state, r);
  if (!written) std::exit(3);
  return *written;
}

}  // namespace

int main(int argc, char** argv) {
  const bool short_run = bench::take_short_flag(argc, argv);
  const int runs = short_run ? 10 : 50;
  const fs::path root =
      fs::temp_directory_path() / ("repository-access-bench-" + std::to_string(::getpid()));
  // The process id keeps runs at the same time apart, but ids get reused, so a folder left behind
  // under the same name is cleared first.
  fs::remove_all(root);
  fs::create_directories(root);
  ::setenv("VORN_GLOBAL_PATH", (root / "global").c_str(), 1);
  rev::BranchServices services;
  // Reports success and stores nothing, so no storing of branch records enters the create times.
  services.update_branch = [](const rev::Repository&,
                              const rev::BranchUpdate&) -> rev::RepositoryResult<void> {
    return {};
  };
  rev::set_branch_services(services);

  const auto ours = time_runs(runs, [&](int i) {
    auto ctx = std::make_shared<rev::ExecutionContext>();
    // Each run creates in its own folder, vorn-0, vorn-1 and so on, so none meets a repository
    // made by an earlier one.
    ctx->globals.repository_path = (root / ("vorn-" + std::to_string(i))).string();
    ctx->globals.local = 1;
    vorn::VornRepositoryCreateArgs args;
    args.repository_url = "project";
    auto status = rev::with_execution_context(ctx, [&] { return vorn::repository_create(args); });
    if (status.code != 0) {
      std::fprintf(stderr, "create failed: %s\n", status.message.value_or("").c_str());
      std::exit(1);
    }
  });
  const auto git = time_runs(runs, [&](int i) {
    const fs::path dir = root / ("git-" + std::to_string(i));
    // Made inside the timed call, since our create also makes its folder within its time.
    fs::create_directories(dir);
    sh("git init -q " + dir.string(), root);
  });
  ratio("local create", ours, git, "git init -q", runs);

  // A working copy whose branch records live in memory.
  const fs::path work = root / "work";
  rev::CreateRepositoryInputs in;
  in.worktree = work;
  in.repository_id.fill(0x42);
  in.branch_id[0] = 0x07;
  auto made = rev::create_repository(in, rev::repository_acquire_write_token(work));
  if (!made) std::exit(4);
  rev::SharedRepository repo = std::move(*made);
  rev::MetadataBytes branch_record;
  (void)rev::metadata_set_text(branch_record, "name", "main");
  const auto small = write_tree(*repo, 10, 100);
  // These functions hold references to branch_record and small, locals of main that must outlive
  // every status call.
  services.load_branch_metadata = [&](const rev::Repository&, const rev::RepositoryId&)
      -> rev::RepositoryResult<rev::MetadataBytes> { return branch_record; };
  services.load_branch_head =
      [&](const rev::Repository&,
          const rev::RepositoryId&) -> std::optional<vorn::error_set::Hash> { return small; };
  services.load_branch_record =
      [](const rev::Repository&, std::string_view,
         const rev::RepositoryId&) -> rev::RepositoryResult<std::optional<vorn::error_set::Hash>> {
    // A success that holds no hash: the lookup worked and found no record, which differs from an
    // error.
    return std::optional<vorn::error_set::Hash>();
  };
  // Installed again now that the load functions are filled in; they have to be in place before the
  // first status.
  rev::set_branch_services(services);
  if (!rev::store_current_anchor(*repo, small)) std::exit(4);
  auto status_of = [&](const rev::RepositoryStatusArgs& args) {
    auto ctx = std::make_shared<rev::ExecutionContext>();
    auto done =
        rev::with_execution_context(ctx, [&] { return rev::repository_status(repo, args); });
    if (!done) {
      std::fprintf(stderr, "status failed: %s\n", done.error().to_string().c_str());
      std::exit(5);
    }
  };
  const fs::path git_work = root / "git-work";
  fs::create_directories(git_work);
  // Writes the same shape as write_tree(10, 100), 10 x 100 = 1,000 files, and commits them so that
  // status has a HEAD to compare with. The identity on the command line lets the commit work
  // without a configured user.
  sh("git init -q -b main . && for d in $(seq 0 9); do mkdir d$d; for f in $(seq 0 99); do "
     "echo $f > d$d/f$f; done; done && git add -A && git -c user.name=b -c user.email=b@b "
     "commit -qm init",
     git_work);
  rev::RepositoryStatusArgs revision_only;
  // The files of the written state exist as nodes only, not on disk under the working folder.
  revision_only.revision_only = true;
  const auto status_ours = time_runs(runs, [&](int) { status_of(revision_only); });
  const auto status_git =
      time_runs(runs, [&](int) { sh("git status --porcelain=v2 --branch > /dev/null", git_work); });
  ratio("revision_only status, 1000 files (branch records in memory)", status_ours, status_git,
        "git status --porcelain=v2 --branch", runs);

  const int folders = short_run ? 100 : 1000;
  const auto big = write_tree(*repo, folders, 100);
  // Moves the current anchor from the small state to the big one, so the count below reads the big
  // tree.
  if (!rev::store_current_anchor(*repo, big)) std::exit(4);
  const fs::path git_index = root / "git-index";
  fs::create_directories(git_index);
  sh("git init -q -b main . && printf x | git hash-object -w --stdin > blob", git_index);
  {
    std::string blob = sh("cat blob", git_index);
    // The file ends with a newline after the 40 hex digits; cutting it keeps each index line
    // whole.
    blob.resize(40);
    // The enclosing block closes this stream, so the list is complete on disk before git reads it.
    std::ofstream list(git_index / "index-info");
    for (int d = 0; d < folders; ++d)
      for (int f = 0; f < 100; ++f) list << "100644 " << blob << "\td" << d << "/f" << f << "\n";
  }
  // Fills the index straight from the list, with no files in the working tree. All entries share
  // the one blob.
  sh("git update-index --index-info < index-info", git_index);
  rev::RepositoryStatusArgs count;
  count.revision_only = true;
  count.count = true;
  const int count_runs = short_run ? 5 : 15;
  const auto count_ours = time_runs(count_runs, [&](int) { status_of(count); });
  const auto count_git =
      time_runs(count_runs, [&](int) { sh("git ls-files > /dev/null", git_index); });
  const std::string row =
      "status count of " + std::to_string(folders * 100) + " files (branch records in memory)";
  ratio(row.c_str(), count_ours, count_git, "git ls-files", count_runs);
  // Closed before its folder goes: an open store writes back into it while it is removed.
  repo.reset();
  std::error_code ec;
  fs::remove_all(root, ec);
  if (ec) std::fprintf(stderr, "could not remove %s: %s\n", root.c_str(), ec.message().c_str());
  return 0;
}
