#include "facilities/runtime/walk_queue.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "facilities/runtime/join_handle.hpp"
#include "facilities/runtime/spawn.hpp"

namespace facilities::runtime {

struct WalkQueue::State {
  explicit State(PoolHandle p, std::size_t helpers) : pool(std::move(p)), unspawned(helpers) {}

  const PoolHandle pool;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Job> jobs;  // newest last
  std::size_t running = 0;
  std::size_t idle = 0;  // helpers waiting for a job
  std::size_t unspawned;
  bool done = false;
  std::optional<std::string> panic;
  std::vector<JoinHandle<void>> helpers;
};

namespace {

using State = WalkQueue::State;

void run_job(WalkQueue::Job& job, WalkQueue& queue, State& s) {
  try {
    job(queue);
  } catch (const std::exception& e) {
    std::lock_guard lock(s.mu);
    if (!s.panic) s.panic = e.what();
  } catch (...) {
    std::lock_guard lock(s.mu);
    if (!s.panic) s.panic = "unknown exception";
  }
  // What the job holds goes before the count drops: the walk is not over while it lives.
  job = nullptr;
}

// The loop of the caller and of every helper: jobs until none is queued or running.
void work(const std::shared_ptr<State>& state, WalkQueue& queue) {
  State& s = *state;
  std::unique_lock lock(s.mu);
  for (;;) {
    if (!s.jobs.empty()) {
      WalkQueue::Job job = std::move(s.jobs.back());
      s.jobs.pop_back();
      ++s.running;
      lock.unlock();
      run_job(job, queue, s);
      lock.lock();
      if (--s.running == 0 && s.jobs.empty()) {
        s.done = true;
        s.cv.notify_all();
      }
      continue;
    }
    if (s.done) return;
    // Nothing queued but a job is running: it may queue more, or end the walk.
    ++s.idle;
    s.cv.wait(lock);
    --s.idle;
  }
}

}  // namespace

void WalkQueue::push(Job job) {
  State& s = *state_;
  bool spawn_helper = false;
  {
    std::lock_guard lock(s.mu);
    s.jobs.push_back(std::move(job));
    if (s.idle > 0) {
      s.cv.notify_one();
    } else if (s.unspawned > 0) {
      --s.unspawned;
      spawn_helper = true;
    }
  }
  if (!spawn_helper) return;
  // The pushing job is running, so the walk cannot end before the handle is kept.
  auto handle = spawn(s.pool, [state = state_] {
    WalkQueue queue(state);
    work(state, queue);
  });
  std::lock_guard lock(s.mu);
  s.helpers.push_back(std::move(handle));
}

std::expected<void, JoinError> WalkQueue::run(const PoolHandle& pool, std::size_t helpers,
                                              Job root) {
  auto state = std::make_shared<State>(pool, helpers);
  state->jobs.push_back(std::move(root));
  WalkQueue queue(state);
  work(state, queue);
  std::vector<JoinHandle<void>> started;
  std::optional<std::string> panic;
  {
    std::lock_guard lock(state->mu);
    started.swap(state->helpers);
    panic = std::move(state->panic);
  }
  // A helper that has not started finds nothing to do: it is cancelled instead; one that has
  // is leaving its loop.
  for (auto& helper : started) {
    helper.cancel();
    (void)helper.join();
  }
  if (panic) return std::unexpected(JoinError{JoinErrorKind::Panicked, std::move(*panic)});
  return {};
}

void WalkJoin::end(std::shared_ptr<WalkJoin> join) {
  while (join && join->pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    join->finish();
    // Taken out first, so dropping this node never drops a chain of ancestors recursively.
    std::shared_ptr<WalkJoin> parent = std::move(join->parent_);
    join = std::move(parent);
  }
}

}  // namespace facilities::runtime
