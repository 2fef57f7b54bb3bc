#include "vorn/library_start.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "../../vorn-revision/tests/log_records.hpp"
#include "event_decode_check.hpp"
#include "state_builder/state_builder.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/branch/branch_metadata.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/branch/merge/branch_diff.hpp"
#include "vorn-revision/config_file.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/layer/layer_states.hpp"
#include "vorn-revision/merge/diff3_auto_resolve.hpp"
#include "vorn-revision/metadata/metadata_blob.hpp"
#include "vorn-revision/repository/branch_switch.hpp"
#include "vorn-revision/repository/repository_status.hpp"
#include "vorn-revision/repository_config.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-revision/state/state_write.hpp"
#include "vorn-revision/write_token.hpp"
#include "vorn/branch_reset.hpp"
#include "vorn/event/codec.hpp"
#include "vorn/event/envelope.hpp"
#include "vorn/file_reset.hpp"
#include "vorn/file_write.hpp"
#include "vorn/repository_clone.hpp"
#include "vorn/repository_create.hpp"

// The program reaches the library through its entries, and the first entry call starts it.
// In a process of its own (nothing installed before, nothing replaced by other tests) this
// test makes a repository with the create call and calls each built operation as the program
// does: none may answer "... is not available". The bodies other work still has to build
// are listed with the text they answer today.
namespace vorn {
namespace {

namespace fs = std::filesystem;
namespace rev = vorn::revision;
namespace es = vorn::error_set;
using nlohmann::json;
using testing_support::TempDir;

bool unavailable(std::string_view text) {
  return text.find("is not available") != std::string::npos;
}

class ProgramCalls {
 public:
  ProgramCalls() {
    for (const char* var : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                            "XDG_RUNTIME_DIR", "VORN_GLOBAL_PATH", "QM2_DATA_DIR"}) {
      const fs::path folder = home_.path() / var;
      fs::create_directories(folder);
      ::setenv(var, folder.c_str(), 1);
    }
  }

  // Runs `body` as one call of the program: the repository path and the local flag in its
  // globals, its events kept.
  template <class F>
  auto call(F&& body, std::function<void(VornCallGlobals&)> set = {}) {
    events_.clear();
    auto ctx = std::make_shared<rev::ExecutionContext>();
    ctx->globals.repository_path = work_.path().string();
    ctx->globals.local = 1;
    if (set) set(ctx->globals);
    ctx->emit = [this](std::string_view name, std::string_view payload) {
      std::lock_guard l(mu_);
      check_decodes(name, payload);
      events_.emplace_back(std::string(name), std::string(payload));
    };
    return rev::with_execution_context(ctx, std::forward<F>(body));
  }
  std::vector<json> payloads(std::string_view name) {
    std::lock_guard l(mu_);
    std::vector<json> out;
    for (const auto& [n, p] : events_)
      if (n == name) out.push_back(json::parse(p));
    return out;
  }
  rev::SharedRepository open() {
    auto opened = rev::open_repository_instance(rev::repository_acquire_write_token(work_.path()),
                                                work_.path(), rev::OpenAccess::Write);
    if (!opened) fail("opening the repository: " + opened.error().to_string());
    return opened ? *opened : nullptr;
  }
  void fail(std::string what) { problems_.push_back(std::move(what)); }
  // Every event that has a row decodes with it, as the backend reads it through the service.
  void check_decodes(std::string_view name, std::string_view payload) {
    if (auto bad = testing_events::undecodable(name, payload); !bad.empty()) fail(bad);
  }
  // A problem when `text` (an error of a built operation) says a body is missing.
  void expect_built(std::string_view step, std::string_view text) {
    if (unavailable(text)) fail(std::string(step) + " answered: " + std::string(text));
  }
  // A body still to be built: the answer it gives until then.
  void expect_missing(std::string_view step, std::string_view text, std::string_view expected) {
    if (text.find(expected) == std::string::npos) {
      fail(std::string(step) + " answered \"" + std::string(text) + "\", not \"" +
           std::string(expected) + "\"");
    }
  }
  const fs::path& tree() const { return work_.path(); }
  const std::vector<std::string>& problems() const { return problems_; }

 private:
  TempDir home_;
  TempDir work_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<std::string> problems_;
};

void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

rev::test::StateRow stored(std::string path, std::string content) {
  auto row = rev::test::StateRow::file(std::move(path), std::move(content));
  row.store_content = true;
  return row;
}

// A revision of `rows` on `branch` (its metadata names it), numbered `number`.
es::Hash write_revision(const rev::Repository& r, const std::vector<rev::test::StateRow>& rows,
                        const rev::RepositoryId& branch, std::uint64_t number,
                        const es::Hash& parent) {
  rev::MetadataBytes m;
  (void)rev::metadata_blob_set(m, "branch", branch, 3);
  auto meta = rev::write_metadata_blob(r, m);
  auto state = rev::test::build_state(r, rows);
  if (!meta || !state) return {};
  {
    auto d = (*state)->data.write();
    d->set_revision_number(number);
    d->set_hash_at(rev::StateData::kParentAt, parent);
    d->set_hash_at(rev::StateData::kMetadataAt, *meta);
  }
  rev::state_mark_modified(**state);
  auto written = rev::write_revision_state(**state, r);
  return written ? *written : es::Hash{};
}

int run_program_calls() {
  ProgramCalls p;
  // The program's first call: the repository's creation.
  VornRepositoryCreateArgs create;
  create.repository_url = "project";
  const CallStatus created = p.call([&] { return repository_create(create); });
  if (created.code != 0) p.fail("create: " + created.message.value_or(""));

  // An open that finds a first-format mutable store types its records with these.
  {
    const rev::MutableUpgradeProbes probes = rev::branch_services().upgrade_probes;
    if (!probes.immutable_contains || !probes.remote_contains || !probes.read_metadata_blob ||
        !probes.state_address || !probes.branch_metadata_key || !probes.repository_metadata_key)
      p.fail("a mutable-store upgrade probe is not installed");
  }

  // Status with the working-tree scan.
  write_file(p.tree() / "a.txt", "alpha");
  {
    auto repository = p.open();
    if (!repository) return 1;
    rev::RepositoryStatusArgs args;
    args.scan = true;
    args.staged = true;
    args.check_dirty = true;
    auto status = p.call([&] { return rev::repository_status(repository, args); });
    if (!status) {
      p.fail("status: " + status.error().to_string());
    } else {
      auto files = p.payloads("repositoryStatusFile");
      if (files.size() != 1 || files[0]["path"] != "a.txt" || files[0]["action"] != "add")
        p.fail("status: the new file is not reported");
    }
  }

  // Two revisions on the branch the create made; the working copy stands on the second.
  auto repository = p.open();
  if (!repository) return 1;
  auto anchor = rev::load_current_anchor(*repository);
  if (!anchor) return p.fail("current anchor: " + anchor.error().to_string()), 1;
  const rev::RepositoryId main = anchor->branch;
  const es::Hash first = write_revision(*repository, {stored("a.txt", "alpha")}, main, 1, {});
  const es::Hash second =
      write_revision(*repository, {stored("a.txt", "alpha, again")}, main, 2, first);
  if (!rev::write_branch_head(*repository, main, {}, second, true))
    p.fail("writing the branch head");
  if (!rev::store_current_anchor(*repository, second)) p.fail("storing the current anchor");
  write_file(p.tree() / "a.txt", "alpha, again");

  // A layer at "art" whose source repository's branch moved on: the branch switch's layer
  // step brings it along through the layer sync.
  rev::RepositoryId layer_id{};
  layer_id[0] = 0xA7;
  auto layer = rev::layer_repository_handle(*repository, layer_id);
  const es::Hash layer_old = write_revision(*layer, {stored("art/x.txt", "v1")}, main, 1, {});
  const es::Hash layer_new =
      write_revision(*layer, {stored("art/x.txt", "v2")}, main, 2, layer_old);
  {
    rev::MetadataBytes m;
    if (!rev::populate_branch_metadata(m, main, "main", "", "", 0, {}) ||
        !rev::serialize_branch_metadata(*layer, main, m) ||
        !rev::store_name_to_id(*layer, "main", main) ||
        !rev::write_branch_head(*layer, main, {}, layer_new, true)) {
      p.fail("writing the layer's branch records");
    }
  }
  rev::LayerConfig layers;
  rev::Layer art;
  art.target_path = "art";
  art.source_path = "art";
  art.repository = layer_id;
  art.current = layer_old.bytes;
  layers.layers.push_back(art);
  if (!rev::write_config(rev::layer_config_path(p.tree()), layers)) p.fail("writing layer.toml");
  write_file(p.tree() / "art" / "x.txt", "v1");
  (void)repository->mutable_store->flush(true);
  (void)repository->immutable_store->flush(true);
  repository.reset();
  layer.reset();

  {
    rev::test::LogRecords logs;
    auto handle = p.open();
    if (!handle) return 1;
    auto switched = p.call([&] { return rev::switch_layers(handle, main, "main", second, false); });
    if (!switched) p.expect_built("layer switch", switched.error().to_string());
    for (const auto& record : logs.with("is not available"))
      p.fail("layer switch logged: " + record.message);
    std::ifstream in(p.tree() / "art" / "x.txt");
    std::string content((std::istreambuf_iterator<char>(in)), {});
    if (content != "v2") p.fail("layer switch: art/x.txt holds \"" + content + "\"");
  }

  // The branch diff of the two revisions: the diff base, then the three-way diff.
  {
    auto handle = p.open();
    if (!handle) return 1;
    auto diff = p.call([&] {
      return rev::collect_branch_diff(
          rev::branch_diff_producer(handle, main, second, main, first, {}, false), true);
    });
    if (!diff) {
      p.expect_built("branch diff", diff.error().to_string());
      p.fail("branch diff: " + diff.error().to_string());
    } else if (diff->changes.size() != 1 || diff->changes[0].path.display() != "a.txt") {
      p.fail("branch diff: not the one changed file");
    }
  }

  // File write of revisions named by references: the revision resolution is in place.
  {
    TempDir out;
    VornFileWriteArgs args;
    args.path = "a.txt";
    args.revision = "@LATEST~1";
    args.output = (out.path() / "first.txt").string();
    const CallStatus written = p.call([&] { return file::write(args); });
    p.expect_built("file write", written.message.value_or(""));
    std::ifstream in(args.output);
    const std::string content((std::istreambuf_iterator<char>(in)), {});
    if (written.code != 0 || content != "alpha")
      p.fail("file write of @LATEST~1: \"" + written.message.value_or("") + "\", \"" + content +
             "\"");
    args.revision = "nosuch@latest";
    args.output = (out.path() / "none.txt").string();
    const CallStatus missing = p.call([&] { return file::write(args); });
    if (missing.message.value_or("").find("revision not found: nosuch@latest") == std::string::npos)
      p.fail("file write of nosuch@latest answered \"" + missing.message.value_or("") + "\"");
  }

  // Branch reset to the first revision on the current branch: the revision's branch is read
  // from its metadata, then the working copy is synchronised.
  {
    VornBranchResetArgs args{es::hash_to_text(first), ""};
    const CallStatus reset = p.call([&] { return branch_reset(args); });
    p.expect_built("branch reset", reset.message.value_or(""));
    std::ifstream in(p.tree() / "a.txt");
    const std::string content((std::istreambuf_iterator<char>(in)), {});
    if (reset.code != 0 || content != "alpha")
      p.fail("branch reset: \"" + reset.message.value_or("") + "\", a.txt \"" + content + "\"");
  }

  // Branch switch onto the current branch: the revision sync moves the working copy.
  {
    auto handle = p.open();
    if (!handle) return 1;
    rev::BranchSwitchArgs args;
    args.branch = "main";
    auto switched = p.call([&] { return rev::switch_branch(handle, args); },
                           [](VornCallGlobals& g) { g.force = 1; });
    if (!switched) {
      p.expect_built("branch switch", switched.error().to_string());
      p.fail("branch switch: " + switched.error().to_string());
    }
  }

  // File reset of an edited file: the reset walk and its file tasks put the revision back.
  {
    std::ifstream before(p.tree() / "a.txt");
    const std::string held((std::istreambuf_iterator<char>(before)), {});
    write_file(p.tree() / "a.txt", "scribbled over");
    VornFileResetArgs args;
    args.paths = {"a.txt"};
    const CallStatus reset = p.call([&] { return file::reset(args); });
    p.expect_built("file reset", reset.message.value_or(""));
    std::ifstream in(p.tree() / "a.txt");
    const std::string content((std::istreambuf_iterator<char>(in)), {});
    if (reset.code != 0 || content != held)
      p.fail("file reset: \"" + reset.message.value_or("") + "\", a.txt holds \"" + content + "\"");
  }

  // Clone: the body is there (a bad address is its own answer, not a missing body).
  {
    VornRepositoryCloneArgs args;
    args.repository_url = "vorn://";
    const CallStatus cloned = p.call([&] { return repository_clone(args); });
    p.expect_built("repository clone", cloned.message.value_or(""));
    if (cloned.code == 0) p.fail("repository clone of \"vorn://\" succeeded");
  }

  // The process that started this one reads the problems from the file it named.
  if (const char* report = std::getenv("QM_PROGRAM_CALLS_REPORT")) {
    std::ofstream out(report, std::ios::trunc);
    for (const auto& problem : p.problems()) out << problem << "\n";
  }
  return p.problems().empty() ? 0 : 1;
}

TEST(LibraryStart, EveryBuiltEntryFindsItsBody) {
  // The child process runs this body again up to the exit: it keeps the parent's report file.
  TempDir reports;
  const fs::path report = reports.path() / "problems.txt";
  ::setenv("QM_PROGRAM_CALLS_REPORT", report.c_str(), 0);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(::_exit(run_program_calls()), ::testing::ExitedWithCode(0), "");
  std::ifstream in(std::getenv("QM_PROGRAM_CALLS_REPORT"));
  std::string problems((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(problems, "");
  ::unsetenv("QM_PROGRAM_CALLS_REPORT");
}

}  // namespace
}  // namespace vorn
