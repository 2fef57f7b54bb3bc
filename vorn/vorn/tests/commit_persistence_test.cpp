#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../vorn-revision/tests/log_records.hpp"
#include "facilities/process/child.hpp"
#include "facilities/process/run.hpp"
#include "facilities/text/hex.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-io/io_seam.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/file/stage.hpp"
#include "vorn-revision/repository/store_flush.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-revision/write_token.hpp"
#include "vorn-storage/mutable_bucket.hpp"
#include "vorn/branch_calls.hpp"
#include "vorn/event/codec.hpp"
#include "vorn/event/envelope.hpp"
#include "vorn/file_write.hpp"
#include "vorn/library_start.hpp"
#include "vorn/repository_create.hpp"
#include "vorn/repository_dump.hpp"
#include "vorn/revision_commit.hpp"

// What a commit reports done is on disk: a fresh process (or one started after the committer
// was killed) finds the head and every file of it. The children are this executable, started
// with QM_PERSIST_CHILD naming their part.
namespace vorn {
namespace {

namespace fs = std::filesystem;
namespace fp = facilities::process;
namespace rev = vorn::revision;
using facilities::text::hex_encode;

constexpr const char* kChildMode = "QM_PERSIST_CHILD";
constexpr const char* kChildRepository = "QM_PERSIST_REPOSITORY";
constexpr const char* kChildShape = "QM_PERSIST_SHAPE";

// The files of version `v` of a test tree: `small` small files in a few folders, `large`
// files of `large_size` bytes (the first incompressible, the others repetitive), and
// "version.txt" naming v. Every file's bytes depend on v.
struct TreeShape {
  int small = 40;
  int large = 1;
  std::size_t large_size = 1 << 20;
  std::string text() const {
    return std::to_string(small) + " " + std::to_string(large) + " " + std::to_string(large_size);
  }
  static TreeShape parse(const std::string& text) {
    TreeShape s;
    std::istringstream in(text);
    in >> s.small >> s.large >> s.large_size;
    return s;
  }
};

std::string file_bytes(int version, int index, std::size_t size, bool repetitive) {
  std::string out(size, '\0');
  std::uint64_t x = (static_cast<std::uint64_t>(version) << 32) ^
                    static_cast<std::uint64_t>(index) ^ 0x9E3779B97F4A7C15ULL;
  const std::size_t period = repetitive ? 4096 : size;
  for (std::size_t i = 0; i < size; i += 8) {
    if (i % period == 0 && i != 0 && repetitive) x ^= i;  // a block that repeats with small edits
    x += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    if (repetitive) z &= 0x0F0F0F0F0F0F0F0FULL;
    std::memcpy(out.data() + i, &z, std::min<std::size_t>(8, size - i));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> tree_files(int version, const TreeShape& shape) {
  std::vector<std::pair<std::string, std::string>> files;
  files.emplace_back("version.txt", std::to_string(version));
  for (int i = 0; i < shape.small; ++i) {
    const std::size_t size = 100 + static_cast<std::size_t>((i * 7919 + version * 31) % 3000);
    files.emplace_back("docs/d" + std::to_string(i % 8) + "/f" + std::to_string(i) + ".txt",
                       file_bytes(version, i, size, false));
  }
  for (int i = 0; i < shape.large; ++i) {
    files.emplace_back("art/large" + std::to_string(i) + ".bin",
                       file_bytes(version, 100000 + i, shape.large_size, i > 0));
  }
  return files;
}

void write_tree(const fs::path& root, int version, const TreeShape& shape) {
  for (const auto& [path, content] : tree_files(version, shape)) {
    fs::create_directories((root / path).parent_path());
    std::ofstream out(root / path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The events of a call, name and payload, in the order sent.
using Seen = std::vector<std::pair<std::string, std::string>>;

template <class F>
auto in_call(const fs::path& worktree, F&& body, std::shared_ptr<Seen> seen = nullptr) {
  auto ctx = std::make_shared<rev::ExecutionContext>();
  ctx->globals.repository_path = worktree.string();
  ctx->globals.local = 1;
  ctx->working_folder = worktree;
  if (seen) {
    ctx->emit = [seen, mu = std::make_shared<std::mutex>()](std::string_view n,
                                                            std::string_view p) {
      std::lock_guard l(*mu);
      seen->emplace_back(std::string(n), std::string(p));
    };
  }
  return rev::with_execution_context(ctx, std::forward<F>(body));
}

// Stages the whole working tree as a user's stage would, its stores flushed as the call ends.
void stage_tree(const fs::path& worktree, std::shared_ptr<Seen> seen = nullptr) {
  in_call(
      worktree,
      [&] {
        auto repository = rev::open_repository_instance(
            rev::repository_acquire_write_token(worktree), worktree, rev::OpenAccess::Write);
        ASSERT_TRUE(repository) << repository.error().to_string();
        rev::StageOptions scan;
        scan.scan = true;
        auto staged = rev::stage_files(*repository, {"version.txt", "docs", "art"}, scan);
        ASSERT_TRUE(staged) << staged.error().to_string();
        ASSERT_TRUE(rev::flush_call_stores(**repository, false));
      },
      std::move(seen));
}

CallStatus commit_tree(const fs::path& worktree, int version,
                       std::shared_ptr<Seen> seen = nullptr) {
  return in_call(
      worktree,
      [&] {
        VornRevisionCommitArgs args;
        args.message = "version " + std::to_string(version);
        return revision_commit(std::move(args));
      },
      std::move(seen));
}

void create_repository(const fs::path& worktree) {
  VornRepositoryCreateArgs create;
  create.repository_url = "project";
  const CallStatus created = in_call(worktree, [&] { return repository_create(create); });
  ASSERT_EQ(created.code, 0u) << created.message.value_or("");
}

// What a fresh process finds: the head, the anchors and whether each file of the head's
// version reads back equal.
struct Found {
  std::string head;
  std::string current;
  bool staged = false;
  int version = -1;  // of the head's tree; -1 when the head has none
  bool files_equal = false;
  std::string out;
};

// The check child: prints "head", "current", "staged", "version" and "files" lines.
void check_child(const fs::path& worktree, const TreeShape& shape) {
  start_library();
  testing_support::TempDir out("check-out");
  in_call(worktree, [&] {
    // Held for the whole check, so each file write finds the stores open.
    auto repository = rev::open_repository_instance(std::nullopt, worktree, rev::OpenAccess::Read);
    ASSERT_TRUE(repository) << repository.error().to_string();
    auto anchor = rev::load_current_anchor(**repository);
    ASSERT_TRUE(anchor) << anchor.error().to_string();
    auto head = rev::load_branch_head(**repository, anchor->branch);
    const std::string head_hex =
        head ? hex_encode(head->bytes) : "error:" + head.error().to_string();
    std::printf("head %s\n", head_hex.c_str());
    std::printf("current %s\n", hex_encode(anchor->revision.bytes).c_str());
    auto staged = rev::load_staged_anchor(**repository);
    std::printf("staged %d\n", staged && *staged && **staged != anchor->revision ? 1 : 0);
    if (!head || *head == error_set::Hash{}) return;
    auto write_out = [&](const std::string& path) -> std::optional<std::string> {
      const fs::path target = out.path() / std::to_string(std::hash<std::string>{}(path));
      VornFileWriteArgs a;
      a.path = path;
      a.revision = head_hex;
      a.output = target.string();
      if (file::write(a).code != 0) return std::nullopt;
      std::string bytes = read_file(target);
      fs::remove(target);
      return bytes;
    };
    auto version_text = write_out("version.txt");
    if (!version_text) return;
    const int version = std::stoi(*version_text);
    std::printf("version %d\n", version);
    int unequal = 0;
    for (const auto& [path, content] : tree_files(version, shape)) {
      auto read = write_out(path);
      if (!read || *read != content) {
        ++unequal;
        std::printf("unequal %s\n", path.c_str());
      }
    }
    std::printf("files %s\n", unequal == 0 ? "equal" : "unequal");
  });
  std::fflush(stdout);
}

fp::Command child_command(const std::string& mode, const fs::path& worktree,
                          const TreeShape& shape) {
  fp::Command cmd("/proc/self/exe");
  cmd.arg("--gtest_filter=CommitPersistenceChild.Run");
  cmd.arg("--gtest_brief=1");
  cmd.set_env(kChildMode, mode);
  cmd.set_env(kChildRepository, worktree.string());
  cmd.set_env(kChildShape, shape.text());
  cmd.stderr_mode = fp::Stdio::Null;
  return cmd;
}

Found check_in_new_process(const fs::path& worktree, const TreeShape& shape) {
  auto run = fp::run(child_command("check", worktree, shape));
  Found f;
  if (!run) {
    f.out = "check child did not run: " + run.error().message;
    return f;
  }
  f.out = run->out;
  std::istringstream lines(run->out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("head ")) f.head = line.substr(5);
    if (line.starts_with("current ")) f.current = line.substr(8);
    if (line.starts_with("staged ")) f.staged = line.substr(7) == "1";
    if (line.starts_with("version ")) f.version = std::stoi(line.substr(8));
    if (line.starts_with("files ")) f.files_equal = line.substr(6) == "equal";
  }
  if (!run->status.success()) f.out += "\n(check child failed)";
  return f;
}

const std::string kZero(64, '0');

// The head names version `version` of the tree, the current anchor stands on it, nothing is
// left staged and every file of it reads back as written.
void expect_head_at(const Found& f, int version) {
  EXPECT_NE(f.head, kZero) << f.out;
  EXPECT_EQ(f.current, f.head) << f.out;
  EXPECT_FALSE(f.staged) << f.out;
  EXPECT_EQ(f.version, version) << f.out;
  EXPECT_TRUE(f.files_equal) << f.out;
}

// A small tree for the tests that make many repositories.
constexpr TreeShape kSmallTree{5, 1, 64 << 10};

// The children of the tests below. "commit": stages and commits version QM_PERSIST_VERSION of
// the tree the parent wrote, prints "committing" before and "committed <code>" after, then
// waits to be killed when QM_PERSIST_HOLD is set. "check": see check_child.
TEST(CommitPersistenceChild, Run) {
  const char* mode = std::getenv(kChildMode);
  if (!mode) GTEST_SKIP() << "runs as a child";
  const fs::path worktree = std::getenv(kChildRepository);
  const TreeShape shape = TreeShape::parse(std::getenv(kChildShape));
  if (std::string(mode) == "check") {
    check_child(worktree, shape);
    return;
  }
  if (std::string(mode) == "create") {
    // Makes the repository, reports it made and waits to be killed.
    start_library();
    VornRepositoryCreateArgs create;
    create.repository_url = "project";
    const CallStatus created = in_call(worktree, [&] { return repository_create(create); });
    std::printf("created %u %s\n", created.code, created.message.value_or("").c_str());
    std::fflush(stdout);
    for (;;) ::pause();
  }
  ASSERT_EQ(std::string(mode), "commit");
  start_library();
  const int version = std::atoi(std::getenv("QM_PERSIST_VERSION"));
  std::printf("committing\n");
  std::fflush(stdout);
  stage_tree(worktree);
  const CallStatus status = commit_tree(worktree, version);
  std::printf("committed %u %s\n", status.code, status.message.value_or("").c_str());
  std::fflush(stdout);
  if (std::getenv("QM_PERSIST_HOLD")) {
    for (;;) ::pause();
  }
  ASSERT_EQ(status.code, 0u) << status.message.value_or("");
}

struct CommitPersistence : ::testing::Test {
  testing_support::TempDir work{"persist"};
  TreeShape shape;
  void SetUp() override {
    start_library();
    create_repository(work.path());
  }
};

TEST_F(CommitPersistence, ACommitReportedDoneIsThereForANewProcess) {
  write_tree(work.path(), 1, shape);
  stage_tree(work.path());
  const CallStatus status = commit_tree(work.path(), 1);
  ASSERT_EQ(status.code, 0u) << status.message.value_or("");

  const Found found = check_in_new_process(work.path(), shape);
  expect_head_at(found, 1);

  // A reopen in this process reads the same from disk: nothing of the call stays open.
  in_call(work.path(), [&] {
    auto repository =
        rev::open_repository_instance(std::nullopt, work.path(), rev::OpenAccess::Read);
    ASSERT_TRUE(repository) << repository.error().to_string();
    auto anchor = rev::load_current_anchor(**repository);
    ASSERT_TRUE(anchor);
    EXPECT_EQ(hex_encode(anchor->revision.bytes), found.head);
  });
}

// Every event of a real stage and commit decodes with its row, as the backend reads it through
// the service; the commit sends begin, progress, end and then the revision.
TEST_F(CommitPersistence, StageAndCommitEventsDecodeWithTheirRows) {
  write_tree(work.path(), 1, shape);
  auto staged = std::make_shared<Seen>();
  stage_tree(work.path(), staged);
  auto committed = std::make_shared<Seen>();
  const CallStatus status = commit_tree(work.path(), 1, committed);
  ASSERT_EQ(status.code, 0u) << status.message.value_or("");

  std::size_t files_staged = 0;
  std::vector<std::string> commit_order;
  for (const Seen* seen : {staged.get(), committed.get()}) {
    for (const auto& [name, payload] : *seen) {
      auto index = event::event_index(name);
      ASSERT_TRUE(index) << name;
      const event::RecordRow* row = event::event_row(*index);
      if (row == nullptr) continue;
      std::vector<std::max_align_t> storage((row->size + sizeof(std::max_align_t) - 1) /
                                            sizeof(std::max_align_t));
      auto decoded = event::decode_record_text(payload, *row, storage.data());
      ASSERT_TRUE(decoded) << name << " " << payload << ": " << decoded.error().message;
      event::release_by_row(*row, storage.data());
      files_staged += name == "fileStageFile";
      if (name.rfind("revisionCommit", 0) == 0 && name != "revisionCommitProgress")
        commit_order.push_back(name);
    }
  }
  EXPECT_EQ(files_staged, tree_files(1, shape).size());
  EXPECT_EQ(commit_order, (std::vector<std::string>{"revisionCommitBegin", "revisionCommitEnd",
                                                    "revisionCommitRevision"}));
  auto progress = std::find_if(committed->begin(), committed->end(),
                               [](const auto& e) { return e.first == "revisionCommitProgress"; });
  auto begin = std::find_if(committed->begin(), committed->end(),
                            [](const auto& e) { return e.first == "revisionCommitBegin"; });
  ASSERT_NE(progress, committed->end());
  EXPECT_LT(begin, progress);

  // The dump of the new revision: one node record per file and folder of the tree, the
  // top level alone with max_depth 1, one record for a path.
  std::set<std::string> on_disk;
  for (const auto& [path, content] : tree_files(1, shape)) {
    for (fs::path p = path; !p.empty(); p = p.parent_path()) on_disk.insert(p.generic_string());
  }
  std::size_t top_level = 0;
  for (const auto& p : on_disk) top_level += p.find('/') == std::string::npos;
  auto dump_nodes = [&](VornRepositoryDumpArgs args) {
    auto seen = std::make_shared<Seen>();
    const CallStatus dumped = in_call(
        work.path(), [&] { return repository_dump(std::move(args)); }, seen);
    EXPECT_EQ(dumped.code, 0u) << dumped.message.value_or("");
    std::vector<std::string> names;
    for (const auto& [name, payload] : *seen) {
      auto index = event::event_index(name);
      const event::RecordRow* row = index ? event::event_row(*index) : nullptr;
      if (row == nullptr) continue;
      std::vector<std::max_align_t> storage((row->size + sizeof(std::max_align_t) - 1) /
                                            sizeof(std::max_align_t));
      auto decoded = event::decode_record_text(payload, *row, storage.data());
      EXPECT_TRUE(decoded) << name << " " << payload << ": "
                           << (decoded ? "" : decoded.error().message);
      if (decoded) event::release_by_row(*row, storage.data());
      if (name == "repositoryStateDumpNode") {
        std::string n = nlohmann::json::parse(payload)["name"];
        if (!n.empty() && n.back() == '/') n.pop_back();
        names.push_back(n);
      }
    }
    // The dump's own records end with its end record (the call frame's follow it).
    std::string last;
    for (const auto& e : *seen)
      if (e.first.rfind("repository", 0) == 0) last = e.first;
    EXPECT_EQ(last, "repositoryDumpEnd");
    return names;
  };
  const auto all = dump_nodes({});
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()), on_disk);
  EXPECT_EQ(all.size(), on_disk.size());
  EXPECT_EQ(dump_nodes({"", "", 1}).size(), top_level);
  EXPECT_EQ(dump_nodes({"", "version.txt", 0}), std::vector<std::string>{"version.txt"});
}

// Starts the child, reads its output up to the line that starts with `prefix` (the call has
// returned), kills it at once and gives that line ("" when there was none).
std::string report_then_kill(const fp::Command& cmd, std::string_view prefix) {
  auto child = fp::spawn(cmd);
  if (!child) return "spawn failed: " + child.error().message;
  FILE* out = ::fdopen(child->take_stdout().release(), "r");
  if (out == nullptr) return "no output";
  std::string reported;
  char line[512];
  while (std::fgets(line, sizeof line, out)) {
    if (std::string(line).starts_with(prefix)) {
      reported = line;
      break;
    }
  }
  // The call has returned: the process goes without any chance to write more.
  ::kill(child->pid(), SIGKILL);
  (void)child->wait();
  std::fclose(out);
  return reported;
}

TEST_F(CommitPersistence, ACommitSurvivesAKillOnceTheCallReturned) {
  write_tree(work.path(), 1, shape);
  auto cmd = child_command("commit", work.path(), shape);
  cmd.set_env("QM_PERSIST_VERSION", "1");
  cmd.set_env("QM_PERSIST_HOLD", "1");
  ASSERT_EQ(report_then_kill(cmd, "committed "), "committed 0 \n");

  const Found found = check_in_new_process(work.path(), shape);
  expect_head_at(found, 1);
}

TEST(CommitPersistenceCreate, ACreateSurvivesAKillOnceTheCallReturned) {
  start_library();
  testing_support::TempDir work{"persist-create"};
  const TreeShape shape;
  ASSERT_EQ(report_then_kill(child_command("create", work.path(), shape), "created "),
            "created 0 \n");

  // A new process opens it and finds its first branch without a revision yet.
  const Found found = check_in_new_process(work.path(), shape);
  EXPECT_EQ(found.head, kZero) << found.out;
  EXPECT_EQ(found.current, kZero) << found.out;
  EXPECT_EQ(found.out.find("check child failed"), std::string::npos) << found.out;
}

// The bucket file holding a mutable record (groups of one bucket, as in a new repository).
fs::path bucket_file(const fs::path& worktree, const error_set::Hash& key) {
  char group[3];
  std::snprintf(group, sizeof group, "%02x", key.bytes[0]);
  return worktree / ".vorn" / "mutable" / "index" / group / "index_00";
}

// The keys of this instance's records that the damage tests look at.
struct RecordKeys {
  error_set::Hash head, current, current_branch, staged;
};
RecordKeys record_keys(const fs::path& worktree) {
  RecordKeys k;
  in_call(worktree, [&] {
    auto repository = rev::open_repository_instance(std::nullopt, worktree, rev::OpenAccess::Read);
    ASSERT_TRUE(repository) << repository.error().to_string();
    const rev::Repository& r = **repository;
    auto anchor = rev::load_current_anchor(r);
    ASSERT_TRUE(anchor);
    k.head = rev::branch_key_address("branch-head", r.repository_id, anchor->branch).hash;
    k.current = rev::metadata_address_for_id("anchor-current", r.instance_id);
    k.current_branch = rev::metadata_address_for_id("anchor-current-branch", r.instance_id);
    k.staged = rev::metadata_address_for_id("anchor-staged", r.instance_id);
  });
  return k;
}

// A repository with version 1 committed whose record keys satisfy `apart` (record groups are
// random per repository and instance: a few tries find one).
std::unique_ptr<testing_support::TempDir> committed_repository(
    const TreeShape& shape, const std::function<bool(const fs::path&, const RecordKeys&)>& apart,
    RecordKeys& keys) {
  for (int attempt = 0; attempt < 40; ++attempt) {
    auto work = std::make_unique<testing_support::TempDir>("damaged");
    create_repository(work->path());
    write_tree(work->path(), 1, shape);
    stage_tree(work->path());
    const CallStatus status = commit_tree(work->path(), 1);
    EXPECT_EQ(status.code, 0u) << status.message.value_or("");
    keys = record_keys(work->path());
    if (apart(work->path(), keys)) return work;
  }
  ADD_FAILURE() << "no repository with its records apart";
  return nullptr;
}

void flip_byte(const fs::path& file, std::size_t at) {
  std::string bytes = read_file(file);
  ASSERT_LT(at, bytes.size());
  bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// A damaged or deleted bucket holding only the branch head: the head comes back from the
// current anchor (whose revision was committed on the branch), for a new process and for the
// next commit, which builds on it; never an empty branch.
TEST(CommitPersistenceDamage, ALostBranchHeadIsRestoredFromTheCurrentRevision) {
  start_library();
  const TreeShape shape = kSmallTree;
  struct Damage {
    const char* name;
    std::function<void(const fs::path&)> apply;
  };
  const Damage damages[] = {
      {"truncated", [](const fs::path& f) { fs::resize_file(f, 50); }},
      // The record's key, past the bytes that place it: the file still decodes.
      {"bit-flipped", [](const fs::path& f) { flip_byte(f, 16 + 4 + 16 + 9); }},
      {"garbage",
       [](const fs::path& f) { std::ofstream(f, std::ios::trunc) << std::string(100, 'g'); }},
      {"extended",
       [](const fs::path& f) {
         std::ofstream(f, std::ios::binary | std::ios::app) << std::string(4096, 'x');
       }},
      {"deleted", [](const fs::path& f) { fs::remove(f); }},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    RecordKeys keys;
    auto work = committed_repository(
        shape,
        [](const fs::path& w, const RecordKeys& k) {
          // The head alone in its bucket: one record is a 100-byte file.
          return fs::file_size(bucket_file(w, k.head)) == 100;
        },
        keys);
    ASSERT_TRUE(work);
    const Found before = check_in_new_process(work->path(), shape);
    ASSERT_EQ(before.version, 1) << before.out;
    damage.apply(bucket_file(work->path(), keys.head));

    const Found found = check_in_new_process(work->path(), shape);
    EXPECT_EQ(found.head, before.head) << found.out;
    expect_head_at(found, 1);

    rev::test::LogRecords logs;
    write_tree(work->path(), 2, shape);
    stage_tree(work->path());
    const CallStatus status = commit_tree(work->path(), 2);
    ASSERT_EQ(status.code, 0u) << status.message.value_or("");
    const auto restored = logs.with("The head record of branch ");
    ASSERT_FALSE(restored.empty());
    EXPECT_EQ(restored[0].level, base::kLogError);
    EXPECT_NE(restored[0].message.find("restoring it from the current revision " + before.head),
              std::string::npos)
        << restored[0].message;

    expect_head_at(check_in_new_process(work->path(), shape), 2);
  }
}

// A new branch starts at its branch point; a lost head of it comes back as that point.
TEST(CommitPersistenceDamage, ALostHeadOfANewBranchIsRestoredAsItsBranchPoint) {
  start_library();
  const TreeShape shape = kSmallTree;
  RecordKeys keys;
  auto work = committed_repository(
      shape,
      [&](const fs::path& w, const RecordKeys&) {
        const CallStatus created = in_call(w, [&] {
          VornBranchCreateArgs args;
          args.branch = "feature";
          return branch::create(args);
        });
        EXPECT_EQ(created.code, 0u) << created.message.value_or("");
        keys = record_keys(w);  // of the new branch now
        return fs::file_size(bucket_file(w, keys.head)) == 100;
      },
      keys);
  ASSERT_TRUE(work);
  const Found before = check_in_new_process(work->path(), shape);
  EXPECT_NE(before.head, kZero) << before.out;
  EXPECT_EQ(before.head, before.current) << before.out;
  fs::remove(bucket_file(work->path(), keys.head));
  const Found found = check_in_new_process(work->path(), shape);
  EXPECT_EQ(found.head, before.head) << found.out;
  expect_head_at(found, 1);
}

// The current anchor's bucket emptied or deleted: the commit says the anchor is lost, what
// became of its bucket, and not that another instance advanced the branch.
TEST(CommitPersistenceDamage, ALostCurrentAnchorIsReportedAsLost) {
  start_library();
  const TreeShape shape = kSmallTree;
  struct Damage {
    const char* name;
    std::function<void(const fs::path&)> apply;
    std::function<std::string(const fs::path&)> note;
    bool fanned_out = false;  // the anchor's group holds enough records to have fanned out
  };
  const Damage damages[] = {
      {"emptied", [](const fs::path& f) { fs::resize_file(f, 0); },
       [](const fs::path& f) {
         return "set aside as " + (f.parent_path() / "corrupt.index_00").string();
       }},
      {"deleted", [](const fs::path& f) { fs::remove(f); },
       [](const fs::path& f) { return "bucket file " + f.string() + " is missing"; }},
      {"deleted from a fanned-out group", [](const fs::path& f) { fs::remove(f); },
       [](const fs::path& f) { return "bucket file " + f.string() + " is missing"; }, true},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    RecordKeys keys;
    auto work = committed_repository(
        shape,
        [](const fs::path&, const RecordKeys& k) {
          const auto g = k.current.bytes[0];
          return g != k.head.bytes[0] && g != k.current_branch.bytes[0] && g != k.staged.bytes[0];
        },
        keys);
    ASSERT_TRUE(work);
    fs::path file = bucket_file(work->path(), keys.current);
    if (damage.fanned_out) {
      // Records of another partition in the anchor's group, more than a bucket holds.
      in_call(work->path(), [&] {
        auto repository =
            rev::open_repository_instance(rev::repository_acquire_write_token(work->path()),
                                          work->path(), rev::OpenAccess::Write);
        ASSERT_TRUE(repository) << repository.error().to_string();
        const auto& store = (*repository)->mutable_store;
        const storage::Partition other{{0xEE}};
        for (std::uint32_t i = 0; i < 1500; ++i) {
          error_set::Hash k = keys.current;
          k.bytes[1] = static_cast<std::uint8_t>(i);
          std::memcpy(k.bytes.data() + 3, &i, 4);
          ASSERT_TRUE(store->store(other, k, error_set::Hash{{1}}, 0));
        }
        ASSERT_TRUE(rev::flush_call_stores(**repository, true));
        const std::uint32_t g = keys.current.bytes[0];
        const std::uint64_t count = store->group_bucket_count(g);
        ASSERT_GT(count, 1u);
        error_set::Address a;
        a.hash = keys.current;
        file = storage::bucket_index_path(*store->root(), g, storage::bucket_of(a, count));
      });
    }
    write_tree(work->path(), 2, shape);
    stage_tree(work->path());
    damage.apply(file);

    const CallStatus status = commit_tree(work->path(), 2);
    ASSERT_NE(status.code, 0u);
    const std::string message = status.message.value_or("");
    EXPECT_EQ(message.find("advanced by another instance"), std::string::npos) << message;
    EXPECT_NE(message.find("The current revision anchor of this instance is lost"),
              std::string::npos)
        << message;
    EXPECT_NE(message.find(damage.note(file)), std::string::npos) << message;
  }
}

// A commit's closing flush that stops after some of its record groups reached the disk (a
// failed write): the bucket of one record of the commit is never replaced. Its journal holds
// the records, so the commit is answered done, and a new process finds the anchor on the
// head at the new revision with nothing staged, every file as committed; and the next commit
// builds on it.
TEST(CommitPersistenceDamage, AFlushCutShortLeavesTheAnchorOnTheHead) {
  start_library();
  const TreeShape shape = kSmallTree;
  struct Cut {
    const char* record;
    error_set::Hash RecordKeys::*key;
  };
  const Cut cuts[] = {
      {"branch head", &RecordKeys::head},
      {"current anchor", &RecordKeys::current},
      {"staged anchor", &RecordKeys::staged},
  };
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.record);
    RecordKeys keys;
    auto work = committed_repository(
        shape,
        [](const fs::path&, const RecordKeys& k) {
          const auto h = k.head.bytes[0], c = k.current.bytes[0], s = k.staged.bytes[0];
          return h != c && h != s && c != s;
        },
        keys);
    ASSERT_TRUE(work);
    const Found before = check_in_new_process(work->path(), shape);
    ASSERT_EQ(before.version, 1) << before.out;
    write_tree(work->path(), 2, shape);
    stage_tree(work->path());
    {
      io::IoSeam seam;
      seam.fail(io::IoFault{io::IoOp::Rename, bucket_file(work->path(), keys.*cut.key)});
      const CallStatus status = commit_tree(work->path(), 2);
      EXPECT_EQ(status.code, 0u) << status.message.value_or("");
    }

    const Found found = check_in_new_process(work->path(), shape);
    EXPECT_EQ(found.current, found.head) << found.out;
    EXPECT_TRUE(found.files_equal) << found.out;
    ASSERT_EQ(found.version, 2) << found.out;
    EXPECT_FALSE(found.staged) << found.out;

    write_tree(work->path(), 3, shape);
    auto next = child_command("commit", work->path(), shape);
    next.set_env("QM_PERSIST_VERSION", "3");
    auto done = fp::run(next);
    ASSERT_TRUE(done && done->status.success()) << (done ? done->out : done.error().message);
    expect_head_at(check_in_new_process(work->path(), shape), 3);
  }
}

// Kill -9 at random points of commits of a tree of large and small files: a fresh process
// finds the old head or the new one, and every file of it as committed. The seed is printed;
// QM_PERSIST_SEED repeats a run.
TEST(LongCommitPersistence, KilledCommitsLeaveTheOldOrTheNewRevision) {
  start_library();
  testing_support::TempDir work{"persist-kill"};
  create_repository(work.path());
  TreeShape shape;
  shape.small = 300;
  shape.large = 3;
  shape.large_size = 6 << 20;
  std::uint64_t seed = std::random_device{}();
  if (const char* s = std::getenv("QM_PERSIST_SEED")) seed = std::strtoull(s, nullptr, 10);
  std::printf("kill harness seed %llu\n", static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  std::mt19937_64 rng(seed);

  // Commits version `version` of the tree in a child that is not killed: it must succeed.
  auto commit_whole = [&](int version) {
    write_tree(work.path(), version, shape);
    auto cmd = child_command("commit", work.path(), shape);
    cmd.set_env("QM_PERSIST_VERSION", std::to_string(version));
    auto done = fp::run(cmd);
    return done && done->status.success() ? std::string()
                                          : (done ? done->out : done.error().message);
  };

  // Version 1 committed whole, timed, bounds the kill points of the rounds after it.
  const auto start = std::chrono::steady_clock::now();
  {
    const std::string failed = commit_whole(1);
    ASSERT_EQ(failed, "");
  }
  auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  std::printf("whole commit child: %lld ms\n", static_cast<long long>(whole.count()));
  int committed = 1;
  int next_version = 2;
  const auto budget = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (int round = 0; round < 10 && std::chrono::steady_clock::now() < budget; ++round) {
    const int version = next_version++;
    write_tree(work.path(), version, shape);
    auto cmd = child_command("commit", work.path(), shape);
    cmd.set_env("QM_PERSIST_VERSION", std::to_string(version));
    auto child = fp::spawn(cmd);
    ASSERT_TRUE(child) << child.error().message;
    FILE* out = ::fdopen(child->take_stdout().release(), "r");
    ASSERT_NE(out, nullptr);
    char line[512];
    // From the child's start of work, somewhere inside the time a whole commit takes; every
    // other round in its last third, where the closing flush runs.
    while (std::fgets(line, sizeof line, out) && !std::string(line).starts_with("committing")) {
    }
    const auto span = static_cast<std::uint64_t>(whole.count() + 1);
    const std::uint64_t from = round % 2 == 1 ? span * 2 / 3 : 0;
    const auto delay =
        std::chrono::milliseconds(static_cast<std::int64_t>(from + rng() % (span - from)));
    std::this_thread::sleep_for(delay);
    ::kill(child->pid(), SIGKILL);
    const auto status = child->wait();
    std::fclose(out);
    const bool finished = status && status->success();
    const std::string where = "round " + std::to_string(round) + " (seed " + std::to_string(seed) +
                              ", kill after " + std::to_string(delay.count()) + " ms): ";

    // The old revision or the new one, the anchor on the head, every file as committed, and
    // staged work pending exactly while the new revision is not there.
    const Found found = check_in_new_process(work.path(), shape);
    ASSERT_TRUE(found.version == committed || found.version == version) << where << found.out;
    EXPECT_TRUE(found.files_equal) << where << found.out;
    EXPECT_EQ(found.current, found.head) << where << found.out;
    if (found.version == version) {
      EXPECT_FALSE(found.staged) << where << found.out;
    }
    if (finished) {
      EXPECT_EQ(found.version, version) << where;
    }
    std::printf("round %d: killed %lld ms in, %s, head at version %d\n", round,
                static_cast<long long>(delay.count()), finished ? "had finished" : "cut",
                found.version);
    std::fflush(stdout);

    // Whatever the kill left, the next commit builds on it.
    const int after = next_version++;
    const auto whole_start = std::chrono::steady_clock::now();
    const std::string failed = commit_whole(after);
    ASSERT_EQ(failed, "") << where << "the commit after the kill";
    // The next round's kill points follow the latest whole commit.
    whole = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  whole_start);
    const Found next = check_in_new_process(work.path(), shape);
    expect_head_at(next, after);
    committed = after;
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace vorn
