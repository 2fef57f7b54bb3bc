/*
 * Opens storage handles with good and bad arguments, then checks what closing, flushing and
 * shutting down do to the stores behind them. Whether data reached the disk is judged by a new
 * process: the program runs itself again with a filter for one `StorageOpenChild` test and an
 * environment variable that switches it on. The handle table, the branch services and the
 * background work belong to the whole process, so tests compare handle counts with an earlier one
 * or move to a child. Before a read-back in the same process, the last use must be released, then
 * the background tasks drained and the store flushes waited for.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "facilities/process/run.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-base/log.hpp"
#include "vorn-base/shutdown.hpp"
#include "vorn-io/io_seam.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/repository/store_flush.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn/library_start.hpp"
#include "vorn/storage_calls.hpp"
#include "vorn/storage_handles.hpp"
#include "vorn/storage_open.hpp"

namespace vorn {
namespace {

using testing_support::TempDir;
namespace fs = std::filesystem;
namespace rev = vorn::revision;

// The open's status and events. `id()` searches the events for "storageOpened" and is empty when
// the open was refused.
struct Opened {
  CallStatus status;
  std::vector<std::pair<std::string, std::string>> events;
  std::optional<std::uint64_t> id() const {
    for (auto& [name, payload] : events) {
      if (name == "storageOpened")
        return nlohmann::json::parse(payload)["handleId"].get<std::uint64_t>();
    }
    return std::nullopt;
  }
};

// Opens under a fresh context, with `set` changing the call's globals beforehand. As "complete" is
// left out, an empty event list means that the open reported nothing of its own.
Opened open(VornStorageOpenArgs args, std::function<void(VornCallGlobals&)> set = {}) {
  auto ctx = std::make_shared<rev::ExecutionContext>();
  if (set) set(ctx->globals);
  auto events = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
  ctx->emit = [events](std::string_view n, std::string_view p) {
    if (n == "complete") return;  // the frame's, checked by the frame's tests
    events->emplace_back(std::string(n), std::string(p));
  };
  Opened out;
  out.status = rev::with_execution_context(ctx, [&] { return storage_open(args); });
  out.events = *events;
  return out;
}

// The smallest arguments an open accepts: no path, and memory asked for instead.
VornStorageOpenArgs in_memory() {
  VornStorageOpenArgs a;
  a.in_memory = 1;
  return a;
}

// A repository folder made by the create, with its stores.
void make_repository(const fs::path& root) {
  // The create runs with a branch update that does nothing and succeeds, so it needs no working
  // branch records. The record-backed services are put in place once the repository is made.
  rev::BranchServices s;
  s.update_branch = [](auto&&...) -> rev::RepositoryResult<void> { return {}; };
  rev::set_branch_services(s);
  rev::CreateRepositoryInputs in;
  in.worktree = root;
  in.repository_id[0] = 1;
  auto made = rev::create_repository(in, rev::repository_acquire_write_token(root));
  ASSERT_TRUE(made.has_value()) << made.error().to_string();
  rev::set_branch_services(rev::record_branch_services());
}

// Each refusal comes with code 1, its exact message, one trace entry without a message, and no
// event. The handle count shows that a refused open registers nothing.
TEST(StorageOpen, ChecksOfTheCallAreCodeOne) {
  struct Case {
    VornStorageOpenArgs args;
    std::function<void(VornCallGlobals&)> set;
    const char* message;
  };
  VornStorageOpenArgs path_and_memory;
  path_and_memory.repository_path = "/x";
  path_and_memory.in_memory = 1;
  // Left at its defaults: neither a path nor memory, which gets the same message as asking for
  // both.
  VornStorageOpenArgs neither;
  // Built on arguments that are otherwise accepted, so the check that answers is the one on the
  // empty URL.
  VornStorageOpenArgs empty_remote = in_memory();
  empty_remote.has_remote_config = 1;
  const Case cases[] = {
      {in_memory(), [](VornCallGlobals& g) { g.local = g.remote = 1; },
       "open with `globals.local=1` and `globals.remote=1` is not allowed; the bound state "
       "cannot be both local-only and remote-only"},
      {in_memory(), [](VornCallGlobals& g) { g.remote = 1; },
       "`globals.remote=1` requires `has_remote_config != 0`"},
      {path_and_memory,
       {},
       "`repository_path` non-empty requires `in_memory == 0`; `repository_path` empty requires "
       "`in_memory == 1`"},
      {neither,
       {},
       "`repository_path` non-empty requires `in_memory == 0`; `repository_path` empty requires "
       "`in_memory == 1`"},
      {empty_remote,
       {},
       "`remote_config.remote_url` must be non-empty when `has_remote_config != 0`"},
  };
  // Compared with the count at this point, not with 0, since other tests may hold handles.
  const std::size_t before = storage_handle_count();
  for (const Case& c : cases) {
    auto out = open(c.args, c.set);
    EXPECT_EQ(out.status.code, 1u) << c.message;
    EXPECT_EQ(out.status.message.value_or(""), c.message);
    ASSERT_EQ(out.status.trace.size(), 1u);
    EXPECT_FALSE(out.status.trace[0].message.has_value());
    EXPECT_TRUE(out.events.empty());
  }
  EXPECT_EQ(storage_handle_count(), before);
  // An existing folder without `.vorn` passes the argument checks and is refused when the
  // repository is looked for.
  TempDir nothing;
  VornStorageOpenArgs missing;
  missing.repository_path = nothing.path().string();
  auto out = open(missing);
  EXPECT_EQ(out.status.code, 1u);
  EXPECT_EQ(out.status.message.value_or(""),
            "no vorn repository at " + nothing.path().string() + " (missing .vorn)");
}

// With both targets 0 there are no limits. Giving one brings in the other's default: 1073741824
// bytes or 1048576 fragments. A fragment target below 1048576 is logged as an error but kept, so
// 1000 stays 1000; 1048575 is logged and 1048576 is not. With `no_gc` the targets are ignored and
// nothing is logged.
TEST(StorageOpen, CacheLimits) {
  struct Case {
    std::uint64_t bytes, fragments;
    bool no_gc;
    std::optional<std::uint64_t> size, capacity;
    bool floor_logged;
  };
  const Case cases[] = {
      {0, 0, false, std::nullopt, std::nullopt, false},
      {0, 5000000, false, 1073741824, 5000000, false},
      {10, 0, false, 10, 1048576, false},
      {0, 1000, false, 1073741824, 1000, true},
      {0, 1048575, false, 1073741824, 1048575, true},
      {0, 1048576, false, 1073741824, 1048576, false},
      {10, 1000, true, std::nullopt, std::nullopt, false},
  };
  // Collects the open's error lines. The callback is a plain function with a `void*`, so `receive`
  // is static and gets the object back through `self`.
  struct Logs {
    std::vector<std::string> lines;
    static void receive(std::uint32_t level, std::string_view target, std::string_view m,
                        void* self) {
      if (level == base::kLogError && target == "vorn::storage::open") {
        static_cast<Logs*>(self)->lines.emplace_back(m);
      }
    }
  } logs;
  base::set_log_callback(&Logs::receive, &logs);
  for (const Case& c : cases) {
    // Lines are counted for each case on its own.
    logs.lines.clear();
    VornStorageOpenArgs a;
    a.cache_target_bytes = c.bytes;
    a.cache_target_fragments = c.fragments;
    const auto s = storage_open_limits(a, c.no_gc);
    EXPECT_EQ(s.max_size, c.size) << c.bytes << " " << c.fragments;
    EXPECT_EQ(s.max_capacity, c.capacity) << c.bytes << " " << c.fragments;
    EXPECT_FALSE(s.eviction_delay.has_value());
    EXPECT_FALSE(s.compaction_delay.has_value());
    EXPECT_EQ(logs.lines.size(), c.floor_logged ? 1u : 0u) << c.fragments;
  }
  // The callback points at the local `logs`, so it is removed before that goes out of scope.
  base::set_log_callback(nullptr, nullptr);
  EXPECT_EQ(logs.lines.size(), 0u);
}

// Two opens of one repository get different ids but the same store objects, while two in-memory
// opens get stores of their own. The second half also checks what a handle keeps from its open:
// identity, the offline flag and the remote.
TEST(StorageOpen, HandlesShareRepositoryStoresAndNotInMemoryOnes) {
  TempDir root;
  make_repository(root.path());
  VornStorageOpenArgs a;
  a.repository_path = root.path().string();
  auto first = open(a);
  auto second = open(a);
  ASSERT_EQ(first.status.code, 0u) << first.status.message.value_or("");
  ASSERT_EQ(second.status.code, 0u);
  ASSERT_TRUE(first.id() && second.id());
  EXPECT_NE(*first.id(), *second.id());
  EXPECT_NE(*first.id(), 0u);
  auto h1 = acquire_store(*first.id());
  auto h2 = acquire_store(*second.id());
  ASSERT_TRUE(h1 && h2);
  // The pointers are compared, not the contents: equal content could also come from two stores
  // opened on the same folder.
  EXPECT_EQ((*h1)->immutable_store.get(), (*h2)->immutable_store.get());
  EXPECT_EQ((*h1)->mutable_store.get(), (*h2)->mutable_store.get());
  ASSERT_EQ(first.events.size(), 1u);

  auto m1 = open(in_memory(), [](VornCallGlobals& g) {
    g.identity = "ann";
    g.offline = 1;
  });
  VornStorageOpenArgs with_remote = in_memory();
  with_remote.has_remote_config = 1;
  with_remote.remote_config.remote_url = "vorn://h/p";
  auto m2 = open(with_remote);
  auto u1 = acquire_store(*m1.id());
  auto u2 = acquire_store(*m2.id());
  ASSERT_TRUE(u1 && u2);
  EXPECT_NE((*u1)->immutable_store.get(), (*u2)->immutable_store.get());
  EXPECT_EQ((*u1)->identity, "ann");
  EXPECT_TRUE((*u1)->offline);
  EXPECT_EQ((*u1)->remote, nullptr);
  ASSERT_NE((*u2)->remote, nullptr);
  EXPECT_EQ((*u2)->remote->remote_url, "vorn://h/p");
  // The second open was given no identity, and the remote shows none instead of an empty one.
  EXPECT_FALSE((*u2)->remote->identity.has_value());
}

// Carries the repository's path to the child, and by being set tells it to run.
constexpr const char* kReadBackRepository = "QM_STORAGE_READ_BACK_REPOSITORY";

// A hash with the same byte throughout. The tests store `marked(9)` under the key `marked(7)`, and
// the child looks for that pair.
storage::Hash marked(std::uint8_t byte) {
  storage::Hash h;
  h.bytes.fill(byte);
  return h;
}

// Run by StorageOpen.ABusyHandlesStoresReachTheDiskAfterTheShutdownsDeadline in a process of
// its own: opens the repository's stores afresh and prints the value the parent stored.
TEST(StorageOpenChild, ReadBack) {
  const char* root = std::getenv(kReadBackRepository);
  // In an ordinary run of the whole program the variable is unset and the test skips itself.
  if (root == nullptr) GTEST_SKIP() << "run by the hand-over test";
  VornStorageOpenArgs a;
  a.repository_path = root;
  auto opened = open(a);
  ASSERT_TRUE(opened.id());
  auto use = acquire_store(*opened.id());
  ASSERT_TRUE(use);
  auto value = (*use)->mutable_store->get(storage::Partition{}, marked(7), 1);
  // A failed read and a wrong value both print "missing", so only the exact value counts as
  // stored.
  std::printf("value %s\n", value && *value == marked(9) ? "stored" : "missing");
}

constexpr const char* kWriteAndExitRepository = "QM_STORAGE_WRITE_AND_EXIT_REPOSITORY";

// Run by StorageOpen.AHandleLeftOpenIsFlushedByTheLibrarysShutdown in a process of its own:
// stores a value through a handle it never closes, then shuts the library down.
TEST(StorageOpenChild, WriteAndExit) {
  const char* root = std::getenv(kWriteAndExitRepository);
  if (root == nullptr) GTEST_SKIP() << "run by the shutdown test";
  start_library();
  VornStorageOpenArgs a;
  a.repository_path = root;
  auto opened = open(a);
  ASSERT_TRUE(opened.id());
  {
    // The use ends with this block. The handle is then open but idle at the shutdown, which
    // therefore has no user to wait for.
    auto use = acquire_store(*opened.id());
    ASSERT_TRUE(use);
    ASSERT_TRUE((*use)->mutable_store->store(storage::Partition{}, marked(7), marked(9), 1));
  }
  base::runtime_shutdown();
  // Printed only once the shutdown has returned; the parent looks for this line before it checks
  // the disk.
  std::printf("shut down\n");
}

// `/proc/self/exe` is this very test program, and the filter picks the one test to run. The
// child's standard output is returned. If it couldn't be started, the text says why and holds none
// of the words the callers look for, so their check fails and prints the reason.
std::string run_child(const char* filter, const char* variable, const fs::path& root) {
  facilities::process::Command child("/proc/self/exe");
  child.arg(std::string("--gtest_filter=") + filter);
  child.set_env(variable, root.string());
  child.stderr_mode = facilities::process::Stdio::Null;
  auto run = facilities::process::run(child);
  return run ? run->out : "did not run: " + run.error().message;
}

// The stores of a new repository in `root`, opened through a handle (0 when the open failed).
std::uint64_t open_new_repository(const fs::path& root) {
  make_repository(root);
  VornStorageOpenArgs a;
  a.repository_path = root.string();
  const auto id = open(a).id();
  EXPECT_TRUE(id) << "the open failed";
  return id.value_or(0);
}

// A use of the handle through which the value StorageOpenChild.ReadBack looks for was stored.
std::optional<StorageUse> use_with_value(std::uint64_t id) {
  // The use is handed to the caller, and the handle counts as busy until it is dropped. A refused
  // handle is recorded as a failure and comes back empty.
  auto use = acquire_store(id);
  EXPECT_TRUE(use);
  if (use) {
    EXPECT_TRUE((*use)->mutable_store->store(storage::Partition{}, marked(7), marked(9), 1));
  }
  return use;
}

// Call it only when the writes are known to have ended; the child reads what is on the disk at
// that moment.
void expect_value_read_back(const fs::path& root) {
  const std::string read = run_child("StorageOpenChild.ReadBack", kReadBackRepository, root);
  EXPECT_NE(read.find("value stored"), std::string::npos) << read;
}

// Two children in turn: one stores and shuts down, the other reads. The shutdown happens in a
// child because it would end the library for the tests that follow in this process.
TEST(StorageOpen, AHandleLeftOpenIsFlushedByTheLibrarysShutdown) {
  TempDir root("exit");
  make_repository(root.path());
  const std::string wrote =
      run_child("StorageOpenChild.WriteAndExit", kWriteAndExitRepository, root.path());
  ASSERT_NE(wrote.find("shut down"), std::string::npos) << wrote;
  expect_value_read_back(root.path());
}

TEST(StorageOpen, ABusyHandlesStoresReachTheDiskAfterTheShutdownsDeadline) {
  // The shutdown's closer runs out of time on a handle a call still uses: the stores are
  // flushed by that call's release, not dropped unflushed with the handle.
  TempDir root("busy");
  const std::uint64_t id = open_new_repository(root.path());
  ASSERT_NE(id, 0u);
  {
    // `use` outlives the 20 ms given to the closer and is released at the end of the block. That
    // release has to start the flush, so the waits below come after the block.
    auto use = use_with_value(id);
    ASSERT_TRUE(use);
    EXPECT_FALSE(close_all_stores(std::chrono::milliseconds(20)));
  }
  base::drain_background_tasks();
  rev::wait_background_store_flushes();
  expect_value_read_back(root.path());
}

// Only its being set matters; the path it is given isn't read.
constexpr const char* kNumbersRun = "QM_STORAGE_NUMBERS_RUN";

// Run by StorageOpen.TheFirstHandlesOfAProcessAreOneAndTwo in a process of its own: two opens with
// a refused one between them, each handle printed.
TEST(StorageOpenChild, Numbers) {
  if (std::getenv(kNumbersRun) == nullptr) GTEST_SKIP() << "run by the numbering test";
  // A path and memory together, which the open refuses.
  VornStorageOpenArgs refused = in_memory();
  refused.repository_path = "/x";
  const auto first = open(in_memory());
  const auto none = open(refused);
  const auto second = open(in_memory());
  // A missing id prints as 0, which is no handle's number, so a failed open can't match the
  // expected line.
  std::printf("handles %llu %s %llu\n", static_cast<unsigned long long>(first.id().value_or(0)),
              none.status.code != 0 && !none.id() ? "refused" : "opened",
              static_cast<unsigned long long>(second.id().value_or(0)));
}

// Needs a process of its own, as earlier tests here have already used up numbers. The refused open
// between the two takes none: the second handle is 2, not 3.
TEST(StorageOpen, TheFirstHandlesOfAProcessAreOneAndTwo) {
  TempDir unused("numbers");
  EXPECT_NE(
      run_child("StorageOpenChild.Numbers", kNumbersRun, unused.path()).find("handles 1 refused 2"),
      std::string::npos);
}

// The caller gave up on a close that waits for the handle's last user: the handle is gone at
// once, and once the user leaves the stores are shut down as an orderly close does, so what
// was stored through the handle is read back by a new process.
TEST(StorageOpen, AnAbandonedCloseStillShutsTheStoresDown) {
  TempDir root("abandoned");
  // Other tests of this program may hold handles of their own.
  const std::size_t others = storage_handle_count();
  const std::uint64_t id = open_new_repository(root.path());
  ASSERT_NE(id, 0u);
  auto use = use_with_value(id);
  ASSERT_TRUE(use);

  // Shared with the closer by reference, so that this thread can cancel a close already under way.
  CallRunOptions gives_up;
  std::thread closer([&] {
    auto ctx = std::make_shared<rev::ExecutionContext>();
    rev::with_execution_context(ctx, [&] { return storage_close({id}, gives_up); });
  });
  while (auto again = acquire_store(id)) std::this_thread::yield();
  // The loop above ends once the close has taken the handle out, so the cancel meets a close that
  // has begun. It also comes before the release: the other way round, the close could finish
  // normally and nothing would have been abandoned.
  gives_up.cancel.cancel();
  use.reset();
  closer.join();
  EXPECT_EQ(storage_handle_count(), others);
  base::drain_background_tasks();
  rev::wait_background_store_flushes();
  expect_value_read_back(root.path());
}

// A close that starts while a flush of the handle is writing the stores returns only after
// that flush has ended; the flush is held at its first write below the repository.
TEST(StorageOpen, ACloseDuringARunningFlushReturnsAfterIt) {
  TempDir root("flushing");
  const std::uint64_t id = open_new_repository(root.path());
  ASSERT_NE(id, 0u);
  // The returned use is a temporary and ends with this statement. From here on the running flush
  // is the handle's only user, so that is what the close has to wait for.
  ASSERT_TRUE(use_with_value(id));

  std::mutex mu;
  std::condition_variable cv;
  bool writing = false, go_on = false;
  io::IoSeam seam;
  // Holds the first write or sync below the repository and tells the test it got there. Once
  // `go_on` is set, later calls find the condition true and pass without waiting. Nothing is made
  // to fail.
  seam.fail_when([&, under = root.path()](const io::IoCall& call) -> std::optional<int> {
    if ((call.op != io::IoOp::Write && call.op != io::IoOp::Sync) ||
        !io::io_path_within(call.path, under))
      return std::nullopt;
    std::unique_lock l(mu);
    writing = true;
    cv.notify_all();
    cv.wait(l, [&] { return go_on; });
    return std::nullopt;
  });
  // Gives the order of the two endings: the flush should take 1 and the close 2.
  std::atomic<int> step{0};
  int flush_ended = 0, close_ended = 0;
  // Both start at 1, so a call that never returned a status can't look like a success.
  std::uint32_t flush_code = 1, close_code = 1;
  auto in_call = [](auto&& body, auto&& on_event) {
    auto ctx = std::make_shared<rev::ExecutionContext>();
    ctx->emit = on_event;
    return rev::with_execution_context(ctx, body);
  };
  auto none = [](std::string_view, std::string_view) {};
  // The flush's end is its "complete" event: the close waits for that, not for the
  // flushing thread to come back from the call.
  std::thread flusher([&] {
    flush_code = in_call([&] { return storage_flush({id}); },
                         [&](std::string_view name, std::string_view) {
                           if (name == "complete") flush_ended = ++step;
                         })
                     .code;
  });
  {
    std::unique_lock l(mu);
    // The close is started only after the flush is known to be writing. The 30 seconds bound the
    // wait if no write ever comes.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return writing; }))
        << "the flush wrote nothing";
  }
  std::thread closer([&] {
    close_code = in_call([&] { return storage_close({id}); }, none).code;
    close_ended = ++step;
  });
  while (auto again = acquire_store(id)) std::this_thread::yield();
  // By now the close has taken the handle out and the flush is still held at its write, so an
  // ending counted here would be too early.
  EXPECT_EQ(step.load(), 0) << "neither call ended while the flush writes";
  {
    std::lock_guard l(mu);
    go_on = true;
    cv.notify_all();
  }
  // The codes and step numbers are plain integers set by the two threads; they are read only after
  // both joins.
  flusher.join();
  closer.join();
  EXPECT_EQ(flush_code, 0u);
  EXPECT_EQ(close_code, 0u);
  EXPECT_LT(flush_ended, close_ended);
  // The close's shutdown of the stores writes through the seam too.
  base::drain_background_tasks();
  rev::wait_background_store_flushes();
}

// The same rule one level down, on the handle table without a call around it.
// `close_storage_handle` is true for the closer that took the entry out, after it has waited for
// the users, and false for an id that is gone.
TEST(StorageOpen, CloseWaitsForUsersAndRefusesNewOnes) {
  auto opened = open(in_memory());
  const std::uint64_t id = *opened.id();
  auto use = acquire_store(id);
  ASSERT_TRUE(use.has_value());
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_TRUE(close_storage_handle(id));
    closed = true;
  });
  // Once the closer has taken the entry out, no new user gets it.
  while (acquire_store(id).has_value()) std::this_thread::yield();
  EXPECT_FALSE(closed.load());
  // Until this release the closer stays inside its call, which is why `closed` was still false
  // above.
  use.reset();
  closer.join();
  EXPECT_TRUE(closed.load());
  EXPECT_FALSE(close_storage_handle(id));
}

}  // namespace
}  // namespace vorn
