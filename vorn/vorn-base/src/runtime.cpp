/*
 * Builds thread runtimes, each a fixed worker pool plus an elastic blocking pool, and keeps two
 * process-wide ones, main and net. The first request for a handle reads the environment, plans the
 * thread counts, creates the runtime and publishes its handle in a slot; later requests copy that
 * handle. Taking a runtime passes its ownership to the caller but leaves the handle in the slot,
 * so a runtime is not created a second time.
 */
#include "vorn-base/runtime.hpp"

#include <cstdlib>
#include <exception>
#include <latch>
#include <mutex>
#include <string>

#include "vorn-base/fatal.hpp"
#include "vorn-base/io_pool_size.hpp"
#include "vorn-base/log.hpp"
#include "vorn-base/processor_count.hpp"

namespace vorn::base {

namespace rt = facilities::runtime;

namespace detail {

void name_runtime_thread(const RuntimeShared& shared) {
  // One flag per thread: a pool thread belongs to one runtime for its whole life.
  thread_local bool named = false;
  if (named) return;
  // A waiter on another pool may run one of our tasks itself; its thread keeps its own name.
  if (!shared.workers.contains_current_thread() && !shared.blocking.contains_current_thread())
    return;
  // Set only after the pool check, so a thread from elsewhere is not marked and uses up no number.
  named = true;
  const std::uint64_t n = shared.counter->fetch_add(1, std::memory_order_relaxed);
  rt::set_current_thread_name(shared.thread_prefix + std::to_string(n));
}

}  // namespace detail

Runtime Runtime::create(const RuntimeOptions& options, std::atomic<std::uint64_t>* counter) {
  auto r = try_create(options, counter);
  if (!r) fatal_error("Failed to create runtime: " + r.error());
  return std::move(*r);
}

std::expected<Runtime, std::string> Runtime::try_create(const RuntimeOptions& options,
                                                        std::atomic<std::uint64_t>* counter) {
  Runtime r;
  // Without a shared counter the runtime numbers its own threads from 0. The counter sits on the
  // heap, so the pointer kept in the shared state stays valid when the Runtime is moved.
  if (counter == nullptr) {
    r.own_counter_ = std::make_unique<std::atomic<std::uint64_t>>(0);
    counter = r.own_counter_.get();
  }
  rt::FixedPoolOptions fixed;
  fixed.name = options.thread_prefix + "workers";
  fixed.thread_name = options.thread_prefix;
  // The same clamped count sizes the pool, both latches and the naming loop; if they differed, the
  // creator could wait forever.
  const std::size_t fixed_threads = options.workers < 1 ? 1 : options.workers;
  fixed.threads = fixed_threads;
  rt::ElasticPoolOptions elastic;
  elastic.name = options.thread_prefix + "blocking";
  elastic.thread_name = options.thread_prefix;
  elastic.max_threads = options.max_blocking < 1 ? 1 : options.max_blocking;
  elastic.idle_timeout = options.keep_alive;
  // Every worker must start: the naming below waits for each of them.
  auto workers = rt::ThreadPool::try_fixed(std::move(fixed));
  if (!workers) return std::unexpected(std::move(workers.error()));
  r.workers_ = std::make_unique<rt::ThreadPool>(std::move(*workers));
  r.blocking_ = std::make_unique<rt::ThreadPool>(rt::ThreadPool::elastic(std::move(elastic)));
  r.shared_ = std::make_shared<const detail::RuntimeShared>(detail::RuntimeShared{
      options.thread_prefix, r.workers_->handle(), r.blocking_->handle(), counter});
  // Name every worker now, in start order: each naming task holds its thread until all have
  // arrived, so each worker takes exactly one. The creator waits on a latch of its own rather
  // than joining the tasks.
  auto arrived = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(fixed_threads));
  // Counted down once a task is past the first latch, so the creator returns only after all the
  // workers have taken their names.
  auto finished = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(fixed_threads));
  for (std::size_t i = 0; i < fixed_threads; ++i) {
    // The latches are held by shared pointers because the last task may still be inside count_down
    // when the creator has already returned.
    rt::spawn(r.shared_->workers, [arrived, finished, shared = r.shared_] {
      detail::name_runtime_thread(*shared);
      arrived->arrive_and_wait();
      finished->count_down();
    }).detach();
  }
  finished->wait();
  return r;
}

bool Runtime::shutdown(std::chrono::milliseconds timeout) {
  // Both pools share one deadline: with a timeout of 500 ms and 300 ms spent on the workers, the
  // blocking pool gets about 200 ms.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool ok = workers_->shutdown(timeout);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() < 0) left = std::chrono::milliseconds(0);
  // The call stands before && so the blocking pool is shut down even when the workers did not
  // finish in time.
  ok = blocking_->shutdown(left) && ok;
  return ok;
}

namespace {

RuntimePlan plan_from(const RuntimeInputs& inputs) {
  RuntimePlan plan;
  plan.budget = fit_thread_budget(
      thread_budget_from(inputs.hardware_threads, inputs.io_pool_size, inputs.net_threads),
      inputs.max_threads);
  return plan;
}

}  // namespace

RuntimePlan plan_main_runtime(const RuntimeInputs& inputs) {
  RuntimePlan plan = plan_from(inputs);
  // Planning only collects the texts and create_main logs them. The net plan leaves them out, so
  // they are not reported twice.
  for (const std::string& name : inputs.retired_variables_present) {
    plan.messages.push_back(name + ": is no longer used, size the runtime with VORN_MAX_THREADS");
  }
  plan.io_ceiling = plan.budget.io < 1 ? 1 : plan.budget.io;
  plan.options.thread_prefix = kMainThreadPrefix;
  plan.options.workers = plan.budget.workers;
  // One thread of the blocking budget is held back while at least one remains: a budget of 8 gives
  // 7, 3 gives 2, and 2 or less gives 1.
  plan.options.max_blocking = plan.budget.blocking > 2 ? plan.budget.blocking - 1 : 1;
  return plan;
}

RuntimePlan plan_net_runtime(const RuntimeInputs& inputs) {
  RuntimePlan plan = plan_from(inputs);
  plan.options.thread_prefix = kNetThreadPrefix;
  plan.options.workers = plan.budget.net;
  plan.options.max_blocking = 1;
  return plan;
}

RuntimeInputs runtime_inputs_from_env() {
  RuntimeInputs in;
  in.hardware_threads = processor_count();
  in.io_pool_size = io_pool_size();
  in.net_threads = env_thread_count("VORN_NET_THREADS");
  in.max_threads = env_thread_count("VORN_MAX_THREADS");
  for (const char* name :
       {"VORN_WORKER_THREADS", "VORN_BLOCKING_THREADS", "VORN_COMPUTE_THREADS"}) {
    // Presence alone counts here, so a variable set to an empty text is reported too.
    if (std::getenv(name) != nullptr) in.retired_variables_present.emplace_back(name);
  }
  return in;
}

namespace {

// One slot per runtime. The handle is kept after the runtime is taken for the shutdown, so
// later requests get a handle of the shut-down runtime rather than a new runtime.
struct Slot {
  std::once_flag once;
  // Set last, after the handle is in place, so a thread that reads true with acquire order also
  // sees the finished handle.
  std::atomic<bool> ready{false};
  std::optional<RuntimeHandle> handle;
  // Guards owner only; the handle needs no lock because it does not change once ready is set.
  std::mutex owner_mutex;
  std::unique_ptr<Runtime> owner;
  // Numbers the runtime's threads. It lives in the slot, which is never freed, so it outlasts a
  // runtime that has been taken and destroyed.
  std::atomic<std::uint64_t> counter{0};
};

Slot& main_slot() {
  static Slot* slot = new Slot;  // never destroyed: handles may be asked for during exit
  return *slot;
}

Slot& net_slot() {
  static Slot* slot = new Slot;
  return *slot;
}

// Creates the runtime and stores its handle and owner. Both an error result and an exception end
// the process, so callers never see a half-filled slot.
void fill_slot(Slot& slot, const RuntimePlan& plan, const char* failure) {
  std::unique_ptr<Runtime> runtime;
  try {
    auto created = Runtime::try_create(plan.options, &slot.counter);
    if (!created) fatal_error(std::string(failure) + ": " + created.error());
    runtime = std::make_unique<Runtime>(std::move(*created));
  } catch (const std::exception& e) {
    fatal_error(std::string(failure) + ": " + e.what());
  }
  slot.handle.emplace(runtime->handle());
  std::lock_guard lock(slot.owner_mutex);
  slot.owner = std::move(runtime);
}

RuntimeHandle handle_of(Slot& slot, void (*create)(Slot&)) {
  // Once ready is set, requests skip call_once. Threads that arrive during creation block in it
  // until the first one has finished.
  if (!slot.ready.load(std::memory_order_acquire)) {
    std::call_once(slot.once, [&] {
      create(slot);
      slot.ready.store(true, std::memory_order_release);
    });
  }
  return *slot.handle;
}

void create_main(Slot& slot) {
  const RuntimePlan plan = plan_main_runtime(runtime_inputs_from_env());
  for (const std::string& message : plan.messages) {
    if (log_level_enabled(kLogError)) vorn_log(kLogError, "vorn_base::runtime", message);
  }
  // Only the first ceiling counts, so one set earlier in the process stays in force and the result
  // is ignored.
  if (plan.io_ceiling) set_io_pool_ceiling(*plan.io_ceiling);
  fill_slot(slot, plan, "Failed to create runtime");
}

void create_net(Slot& slot) {
  fill_slot(slot, plan_net_runtime(runtime_inputs_from_env()), "Failed to create net runtime");
}

// Hands over ownership without creating anything: null when the runtime was never requested, and
// null again on a second call, since the move leaves owner empty.
std::unique_ptr<Runtime> take(Slot& slot) {
  if (!slot.ready.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(slot.owner_mutex);
  return std::move(slot.owner);
}

}  // namespace

RuntimeHandle main_runtime_handle() { return handle_of(main_slot(), create_main); }
RuntimeHandle net_runtime_handle() { return handle_of(net_slot(), create_net); }

std::unique_ptr<Runtime> take_main_runtime() { return take(main_slot()); }
std::unique_ptr<Runtime> take_net_runtime() { return take(net_slot()); }

// Tells which of the two runtimes the calling thread belongs to. It only looks at slots that are
// ready, so asking does not start a runtime.
std::optional<RuntimeHandle> current_vorn_runtime() {
  for (Slot* slot : {&main_slot(), &net_slot()}) {
    // The ready test must come first, because the handle is empty until then.
    if (slot->ready.load(std::memory_order_acquire) && slot->handle->contains_current_thread())
      return slot->handle;
  }
  return std::nullopt;
}

}  // namespace vorn::base
