#include "vorn-io/syscall_pool.hpp"

#include <pthread.h>

#include <atomic>
#include <thread>

#include "env_value.hpp"
#include "thread_start.hpp"

namespace vorn::io {

namespace {

std::atomic<std::uint64_t> g_worker_counter{0};

}  // namespace

std::shared_ptr<SyscallPool> SyscallPool::create(Options options) {
  return std::shared_ptr<SyscallPool>(new SyscallPool(std::move(options)));
}

SyscallPool::SyscallPool(Options options) : options_(std::move(options)) {
  if (options_.max_threads == 0) options_.max_threads = 1;
  if (!options_.start_thread) options_.start_thread = detail::start_detached_thread;
}

void SyscallPool::submit(std::shared_ptr<PoolJob> job) {
  std::unique_lock lock(mu_);
  queue_.push_back(std::move(job));
  queued_.store(queue_.size());
  if (queue_.size() > queue_high_water_) queue_high_water_ = queue_.size();
  if (idle_ > 0) {
    lock.unlock();
    wake_.notify_one();
    return;
  }
  if (live_ >= options_.max_threads) return;
  ++live_;
  if (live_ > threads_high_water_) threads_high_water_ = live_;
  lock.unlock();

  if (start_worker() == 0) return;

  // The thread could not be started: take the worker back, and when none is left run the
  // oldest job here so that it cannot wait forever.
  lock.lock();
  --live_;
  if (live_ != 0 || queue_.empty()) return;
  std::shared_ptr<PoolJob> front = std::move(queue_.front());
  queue_.pop_front();
  queued_.store(queue_.size());
  lock.unlock();
  front->run();
}

bool SyscallPool::try_take_slot() {
  std::size_t now = running_.load();
  while (now < options_.max_threads) {
    if (running_.compare_exchange_weak(now, now + 1)) return true;
  }
  return false;
}

void SyscallPool::release_slot() {
  running_.fetch_sub(1);
  // A worker may be waiting for a slot with jobs queued: it checked under the mutex, so taking
  // the mutex here orders this signal after its wait began.
  if (queued_.load() == 0) return;
  { std::lock_guard lock(mu_); }
  wake_.notify_one();
}

int SyscallPool::start_worker() {
  std::uint64_t n = g_worker_counter.fetch_add(1, std::memory_order_relaxed);
  std::string name = detail::thread_name("vorn-io-", n);
  std::shared_ptr<SyscallPool> self = shared_from_this();
  return options_.start_thread(name, [self] { self->worker_loop(); });
}

void SyscallPool::worker_loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty() && try_take_slot()) {
      std::shared_ptr<PoolJob> job = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size());
      lock.unlock();
      job->run();
      job.reset();
      running_.fetch_sub(1);
      lock.lock();
      continue;
    }
    ++idle_;
    auto status = wake_.wait_for(lock, options_.idle_timeout);
    --idle_;
    if (status == std::cv_status::no_timeout) continue;
    if (!queue_.empty()) continue;
    --live_;
    return;
  }
}

PoolStats SyscallPool::stats() const {
  std::lock_guard lock(mu_);
  return PoolStats{queue_.size(),       idle_, live_, queue_high_water_, threads_high_water_,
                   options_.max_threads};
}

SyscallPool& io_pool() {
  // Never destroyed: threads still closing stores while the process exits call into it after
  // static destructors have run, and with calls run inline no worker may be holding it alive.
  static std::shared_ptr<SyscallPool>* const pool = [] {
    std::optional<std::uint64_t> ceiling = base::io_pool_ceiling();
    SyscallPool::Options options;
    options.max_threads = static_cast<std::size_t>(ceiling ? *ceiling : io_pool_size());
    return new std::shared_ptr<SyscallPool>(SyscallPool::create(std::move(options)));
  }();
  return **pool;
}

}  // namespace vorn::io
