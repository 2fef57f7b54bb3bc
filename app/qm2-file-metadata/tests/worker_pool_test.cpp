/*
 * Tests the pool that hands render jobs to child processes, using a fake worker whose behaviour is
 * picked through an environment variable. The worker logs the requests it receives and the pid
 * that served them, so tests can tell reuse from replacement. Time comes from a manual clock, so
 * deadlines and idle limits pass without real waiting. Most tests go through PoolFixture, which
 * starts no reaper, and then compare the pool's counts with the processes that really exist.
 */
#include "qm2-file-metadata/worker_pool.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/temp_dir.hpp"

namespace fm = qm2::file_metadata;
namespace rt = facilities::runtime;

namespace {

struct PoolFixture {
  testing_support::TempDir dir{"pool"};
  rt::ManualClock clock;
  std::unique_ptr<fm::ThumbWorkerPool> pool;

  // The variables are set before the pool exists because a child inherits the environment as it is
  // when spawned. They belong to the whole process, so two fixtures with different modes must not
  // be alive together.
  explicit PoolFixture(const std::string& mode, unsigned max_workers = 2) {
    ::setenv("QM_FAKE_WORKER_MODE", mode.c_str(), 1);
    ::setenv("QM_FAKE_WORKER_LOG", (dir / "requests.log").c_str(), 1);
    ::setenv("QM_FAKE_WORKER_PIDS", (dir / "served.log").c_str(), 1);
    fm::WorkerPoolOptions o;
    o.executable = QM_FAKE_THUMB_WORKER;
    o.max_workers = max_workers;
    o.clock = &clock;
    // Without the reaper, idle workers end only when a test calls reap_idle, so the counts can't
    // change between two checks.
    o.start_reaper = false;
    pool = std::make_unique<fm::ThumbWorkerPool>(o);
  }
  ~PoolFixture() {
    // The pool goes first: it holds a pointer to the clock, and its workers use the log files in
    // the directory.
    pool.reset();
    ::unsetenv("QM_FAKE_WORKER_MODE");
    ::unsetenv("QM_FAKE_WORKER_LOG");
    ::unsetenv("QM_FAKE_WORKER_PIDS");
  }
  qm2::core::ExtractResult<void> render(const std::string& name = "out.png") {
    return pool->render_with_worker(dir / "model.glb", dir / name, 256, std::nullopt);
  }
  std::vector<std::string> requests() {
    std::ifstream in(dir / "requests.log");
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
};

// The pid of the worker that answered the latest job, as that worker wrote it; -1 before any.
long served_pid(PoolFixture& f) {
  std::ifstream in(f.dir / "served.log");
  long pid = -1;
  for (long p; in >> p;) pid = p;
  return pid;
}

// Signal 0 sends nothing and only asks whether the pid exists. A child that has exited but was not
// waited for still exists, so this is true only after the pool has collected it.
bool process_gone(long pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// The newest live (not zombie) child of this process that runs the fake worker; -1 when none.
long worker_pid_of(PoolFixture&) {
  long newest = -1;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    // A process may end between the listing and the read; its line is then empty and is skipped
    // here. The kernel cuts the command name to 15 characters, so the search is for a short part
    // of it.
    if (close == std::string::npos || line.find("qm_fake_thumb") == std::string::npos) continue;
    // The line reads "pid (name) state ppid ...". The name may itself contain spaces or brackets,
    // so parsing starts after the last closing bracket, skipping it and one space: "12
    // (qm_fake_thumb) S 7" leaves "S 7".
    std::istringstream rest(line.substr(close + 2));
    char state;
    long ppid;
    rest >> state >> ppid;
    if (ppid == ::getpid() && state != 'Z') newest = std::max(newest, std::stol(name));
  }
  return newest;
}

}  // namespace

TEST(WorkerPool, RequestsAreCompactLinesInKeyOrderAndWorkersAreReused) {
  PoolFixture f("ok");
  ASSERT_TRUE(f.render());
  const long first = served_pid(f);
  ASSERT_TRUE(f.pool->render_with_worker(f.dir / "m.glb", f.dir / "b.png", 512, f.dir / "sky.hdr"));
  EXPECT_EQ(served_pid(f), first);
  const auto lines = f.requests();
  ASSERT_EQ(lines.size(), 2u);
  // The text is compared exactly, so key order and the lack of spaces count. Ids start at 1 and
  // come last, and "hdri" appears only when a sky file is given.
  EXPECT_EQ(lines[0], "{\"src\":\"" + (f.dir / "model.glb").string() + "\",\"out\":\"" +
                          (f.dir / "out.png").string() + "\",\"size\":256,\"id\":1}");
  EXPECT_EQ(lines[1], "{\"src\":\"" + (f.dir / "m.glb").string() + "\",\"out\":\"" +
                          (f.dir / "b.png").string() + "\",\"size\":512,\"hdri\":\"" +
                          (f.dir / "sky.hdr").string() + "\",\"id\":2}");
  EXPECT_EQ(f.pool->live_count(), 1u);
  EXPECT_EQ(f.pool->idle_count(), 1u);
}

TEST(WorkerPool, EachMisbehaviourHasItsTextAndRetiresOnlyBrokenWorkers) {
  // A worker that answers properly but reports a failure stays in the pool (live_after 1). One
  // that breaks the protocol or closes its output is discarded, since its next line could no
  // longer be matched to a job. The two rss modes both succeed: too much memory retires the worker
  // without spoiling its finished job.
  struct Case {
    std::string mode;
    std::optional<std::string> error;  // none: success
    unsigned live_after;
  } cases[] = {
      {"ready-space", "extraction failed: worker not ready: {\"ready\": true}\n", 0},
      {"wrong-id", "extraction failed: worker reply id mismatch", 0},
      {"bad-json", "extraction failed: worker protocol error: this is not json\n", 0},
      {"ok-false", "extraction failed: worker: render failed", 1},
      {"ok-false-msg", "extraction failed: worker: mesh is empty", 1},
      {"ok-string", "extraction failed: worker: render failed", 1},
      {"no-file", "extraction failed: worker reported ok but produced no file", 1},
      {"rss-edge", std::nullopt, 1},
      {"rss-high", std::nullopt, 0},
      {"eof", "extractor crashed", 0},
      {"big-line", "extractor crashed", 0},
  };
  for (const auto& c : cases) {
    PoolFixture f(c.mode);
    auto r = f.render();
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.mode;
      EXPECT_EQ(r.error().display(), *c.error) << c.mode;
    } else {
      EXPECT_TRUE(r.has_value()) << c.mode << ": " << r.error().display();
    }
    EXPECT_EQ(f.pool->live_count(), c.live_after) << c.mode;
    // No job is running any more, so each worker still alive must be idle.
    EXPECT_EQ(f.pool->idle_count(), c.live_after) << c.mode;
    if (c.live_after == 0) {
      EXPECT_EQ(worker_pid_of(f), -1) << c.mode << ": a discarded worker was left running";
    }
  }
}

// A worker that never answers is killed once the pool's clock passes the deadline (the ready
// line's 30 s or the job's 120 s); the test moves the clock until the call gives up.
TEST(WorkerPool, AWorkerThatNeverAnswersIsKilledAtTheDeadline) {
  for (const char* mode : {"silent", "hang"}) {
    PoolFixture f(mode);
    std::atomic<bool> done{false};
    qm2::core::ExtractResult<void> r;
    std::thread job([&] {
      r = f.render();
      done = true;
    });
    while (!done) {
      // One step of 31 s passes the 30 s ready limit; the 120 s job limit takes four, 124 s. The
      // clock is moved repeatedly because the test can't know when the job thread has begun to
      // wait.
      f.clock.advance(std::chrono::seconds(31));
      std::this_thread::yield();
    }
    job.join();
    // The job thread writes r without a lock, so it is read only after the join.
    ASSERT_FALSE(r.has_value()) << mode;
    EXPECT_EQ(r.error().display(), "extractor crashed") << mode;
    EXPECT_EQ(f.pool->live_count(), 0u) << mode;
    EXPECT_EQ(worker_pid_of(f), -1) << mode;
  }
}

TEST(WorkerPool, AWorkerRetiresAfterItsTwoHundredthJob) {
  PoolFixture f("ok");
  ASSERT_TRUE(f.render());
  const long pid = served_pid(f);
  // The first render was job 1, so the loop ends with 199 served and the worker still alive. The
  // 200th job must succeed too, with the worker retired after it.
  for (int job = 2; job <= 199; ++job) ASSERT_TRUE(f.render());
  EXPECT_EQ(f.pool->live_count(), 1u);
  EXPECT_EQ(served_pid(f), pid);
  ASSERT_TRUE(f.render());  // the 200th
  EXPECT_EQ(f.pool->live_count(), 0u);
  EXPECT_TRUE(process_gone(pid));
  ASSERT_TRUE(f.render());
  EXPECT_NE(served_pid(f), pid);
}

TEST(WorkerPool, TheReaperEndsWorkersIdleMoreThanNinetySeconds) {
  PoolFixture f("ok");
  ASSERT_TRUE(f.render());
  const long pid = served_pid(f);
  // The limit is exclusive: at exactly 90 s the worker stays, and at 91 s it is ended.
  f.clock.advance(std::chrono::seconds(90));
  f.pool->reap_idle();
  EXPECT_EQ(f.pool->idle_count(), 1u);
  f.clock.advance(std::chrono::seconds(1));
  f.pool->reap_idle();
  EXPECT_EQ(f.pool->idle_count(), 0u);
  EXPECT_EQ(f.pool->live_count(), 0u);
  EXPECT_TRUE(process_gone(pid));
}

TEST(WorkerPool, ACallerWaitsInFifteenMillisecondStepsUntilItsDeadline) {
  // With no workers allowed the job can never start, so the call does nothing but sleep and look
  // again.
  PoolFixture f("ok", 0);
  auto r = f.pool->run_worker_job(qm2::core::Json{{"src", "a"}}, f.dir / "o.png",
                                  std::chrono::seconds(1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "extraction failed: thumbnail workers busy past deadline");
  const auto sleeps = f.clock.sleeps();
  ASSERT_FALSE(sleeps.empty());
  for (auto s : sleeps) EXPECT_EQ(s, std::chrono::milliseconds(15));
  // After 66 sleeps only 990 ms have passed; the 67th brings it to 1005 ms.
  EXPECT_EQ(sleeps.size(), 67u);  // 67 x 15 ms is the first time past one second
  EXPECT_EQ(f.pool->pending_count(), 0u);
  EXPECT_EQ(f.pool->in_flight_count(), 0u);
}

TEST(WorkerPool, DestroyingThePoolEndsItsWorkers) {
  long pid = -1;
  {
    PoolFixture f("ok");
    ASSERT_TRUE(f.render());
    pid = served_pid(f);
    // The pid must be positive before it reaches kill, where -1 stands for a whole set of
    // processes and not for one.
    ASSERT_GT(pid, 0);
  }
  EXPECT_TRUE(process_gone(pid));
}

TEST(WorkerPool, AMissingOrUnrunnableExecutable) {
  testing_support::TempDir dir;
  fm::WorkerPoolOptions o;
  o.executable = dir / "qm-thumb-worker";
  o.start_reaper = false;
  EXPECT_EQ(fm::ThumbWorkerPool::create(o), nullptr);
  // A file that exists is enough for create to succeed. That it can't be run shows only when a job
  // tries to spawn it, and then as that job's error, with no worker left in the count.
  std::ofstream(o.executable) << "not a program";
  auto pool = fm::ThumbWorkerPool::create(o);
  ASSERT_NE(pool, nullptr);
  auto r = pool->render_with_worker(dir / "a", dir / "b", 64, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().display().starts_with("extraction failed: worker spawn: "))
      << r.error().display();
  EXPECT_EQ(pool->live_count(), 0u);
}

TEST(WorkerPool, TheWatchdogDropsJobsQueuedMoreThanNinetySeconds) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // Starting well after the clock's origin keeps each queue time positive, even for the oldest job
  // of 200 s.
  const rt::Clock::time_point now = rt::Clock::time_point{} + seconds(1000);
  struct Case {
    rt::Clock::duration age;
    bool dropped;
  } cases[] = {
      {seconds(10), false}, {seconds(90), false}, {seconds(90) + milliseconds(1), true},
      {seconds(200), true}, {seconds(30), false}, {seconds(0), false},
  };
  fm::PendingWorkerJobs pending;
  for (const auto& c : cases)
    pending.jobs.push_back(std::make_shared<fm::PendingWorkerJob>(
        fm::PendingWorkerJob{now - c.age, rt::CancellationToken()}));
  // The copy shares the job objects, so the flags of the dropped ones can still be read after they
  // have left the queue.
  const auto before = pending.jobs;
  fm::InFlightJobs in_flight{std::size(cases) + 3};  // three more are running on workers

  EXPECT_EQ(fm::drop_stale_worker_jobs(pending, in_flight, now, seconds(90)), 2u);
  // Of 6 queued and 3 running jobs, 2 are dropped: 9 becomes 7, which is 6 + 1.
  EXPECT_EQ(in_flight.load(), std::size(cases) + 1);
  std::vector<std::shared_ptr<fm::PendingWorkerJob>> kept;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(before[i]->dropped.is_cancelled(), cases[i].dropped) << i;
    if (!cases[i].dropped) kept.push_back(before[i]);
  }
  EXPECT_EQ(pending.jobs, kept);  // the others in their order
}

// The pool's own watchdog thread, on a clock that moves only when the test says: a job that
// can never get a worker is kept at the 60 s pass and failed at the 120 s one, long before
// its own deadline, and the counts are settled.
TEST(WorkerPool, AJobWaitingPastTheLimitIsFailedByThePoolsWatchdog) {
  testing_support::TempDir dir;
  // In this mode a sleeper stays blocked until the test advances the clock, so the test decides
  // when each pass of the watchdog happens.
  rt::ManualClock clock(rt::ManualClock::SleepMode::UntilAdvanced);
  fm::WorkerPoolOptions o;
  o.executable = QM_FAKE_THUMB_WORKER;
  o.max_workers = 0;
  o.clock = &clock;
  fm::ThumbWorkerPool pool(o);
  // `n` threads asleep, none of them on a sleep the last advance ended: a woken sleeper counts
  // until it returns, and a watchdog not yet back asleep when the next advance comes sleeps
  // from the later time and misses the pass the test waits for.
  const auto sleepers_reach = [&](std::size_t n) {
    for (;;) {
      const auto wake = clock.next_wake();
      if (clock.sleepers() == n && wake && *wake > clock.now()) return;
      std::this_thread::yield();
    }
  };
  sleepers_reach(2);  // the reaper and the watchdog

  std::atomic<bool> done{false};
  qm2::core::ExtractResult<void> r;
  std::thread job([&] {
    r = pool.run_worker_job(qm2::core::Json{{"src", "a"}}, dir / "o.png",
                            std::chrono::seconds(300));
    done = true;
  });
  // The third sleeper is the job's caller, waiting for a worker, so the job is already queued when
  // the counts are read.
  sleepers_reach(3);
  EXPECT_EQ(pool.pending_count(), 1u);
  EXPECT_EQ(pool.in_flight_count(), 1u);

  clock.advance(std::chrono::seconds(60));
  sleepers_reach(3);
  EXPECT_FALSE(done);
  EXPECT_EQ(pool.pending_count(), 1u);

  clock.advance(std::chrono::seconds(60));
  // The clock stops at 120 s, short of the job's own 300 s deadline, so the join can finish only
  // through the watchdog.
  job.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "extraction failed: thumbnail worker job waited too long in the queue");
  EXPECT_EQ(pool.pending_count(), 0u);
  EXPECT_EQ(pool.in_flight_count(), 0u);
}

TEST(WorkerPool, FinishedJobsLeaveNeitherQueueNorCount) {
  // A success, a reported failure and a crash leave the call by different ways, and each must take
  // its job off both counts.
  for (const char* mode : {"ok", "ok-false", "eof"}) {
    PoolFixture f(mode);
    (void)f.render();
    EXPECT_EQ(f.pool->pending_count(), 0u) << mode;
    EXPECT_EQ(f.pool->in_flight_count(), 0u) << mode;
  }
}
