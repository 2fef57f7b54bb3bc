#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "../repository/call_path.hpp"
#include "call_frame.hpp"
#include "facilities/text/uuid.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/repository/store_flush.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-storage/compress.hpp"
#include "vorn-storage/concurrency.hpp"
#include "vorn-transport/server_wait.hpp"
#include "vorn/call_release.hpp"
#include "vorn/library_start.hpp"

namespace vorn {

namespace es = vorn::error_set;
namespace rev = vorn::revision;
namespace rt = facilities::runtime;

namespace {

constexpr std::string_view kLogTarget = "vorn::util";

// What a delivery wait waits on: the number of the last barrier the relay handed on.
struct Delivery {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t next = 0;
  std::uint64_t delivered = 0;
};

// A barrier travels the relay as an event without a name; the handler never sees it.
bool is_barrier(const rev::RelayEvent& event) { return event.name.empty(); }

// The context's emitter: a sending side of the call's relay, with the call's delivery state.
struct RelayEmitter {
  rt::Sender<rev::RelayEvent> sender;
  std::shared_ptr<Delivery> delivery;

  void operator()(std::string_view name, std::string_view payload) const {
    if (name.empty()) return;
    (void)sender.send(rev::RelayEvent{std::string(name), std::string(payload), nullptr});
  }

  void await() const {
    std::uint64_t number;
    {
      std::lock_guard l(delivery->mu);
      number = ++delivery->next;
    }
    if (!sender.send(rev::RelayEvent{std::string(), std::to_string(number), nullptr})) return;
    std::unique_lock l(delivery->mu);
    delivery->cv.wait(l, [&] { return delivery->delivered >= number; });
  }
};

}  // namespace

CallEmitter start_call_relay(EventHandler handler) {
  auto delivery = std::make_shared<Delivery>();
  auto sink = std::make_shared<rev::RelaySink>(
      [handler = std::move(handler), delivery](const rev::RelayEvent& event) {
        if (is_barrier(event)) {
          const std::uint64_t number = std::stoull(event.payload);
          std::lock_guard l(delivery->mu);
          if (number > delivery->delivered) delivery->delivered = number;
          delivery->cv.notify_all();
          return;
        }
        if (handler) handler(event);
      });
  rev::RelayHandle relay = rev::start_relay(std::move(sink));
  return RelayEmitter{relay.sender, std::move(delivery)};
}

void await_relay_delivery(const CallEmitter& emitter) {
  if (const auto* relay = emitter.target<RelayEmitter>()) relay->await();
}

std::shared_ptr<rev::ExecutionContext> build_call_context(VornCallGlobals globals,
                                                          EventHandler handler) {
  start_library();
  CallEmitter emitter = start_call_relay(std::move(handler));
  storage::set_compress_task_limit_setting(globals.compress_task_limit);
  storage::set_file_parallel_count_setting(globals.file_count_limit);
  if (globals.correlation_id.empty())
    globals.correlation_id = facilities::text::uuid_to_string(facilities::text::uuid_v4());
  auto context = std::make_shared<rev::ExecutionContext>();
  if (!globals.working_directory.empty())
    context->working_folder = std::filesystem::path(globals.working_directory);
  context->globals = std::move(globals);
  context->emit = std::move(emitter);
  return context;
}

void await_relay_delivery(const rev::ExecutionContext& context) {
  await_relay_delivery(context.emit);
}

std::expected<void, io::IoError> path_to_string(VornCallGlobals& globals) {
  if (!globals.working_directory.empty()) return {};
  std::error_code ec;
  const std::filesystem::path current = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(io::IoError::from_errno(ec.value()));
  globals.working_directory = current.string();
  return {};
}

std::filesystem::path call_repository_path() {
  auto context = rev::current_execution_context();
  if (!context) return {};
  auto path =
      resolve_call_path(context->globals.repository_path, context->globals.working_directory);
  return path ? *path : std::filesystem::path();
}

CallStatus cancelled_call_status(std::source_location site) {
  return call_status_of(es::TracedInternal::from_message(
      "call cancelled while waiting for the repository's write token", site));
}

namespace {

std::expected<std::filesystem::path, es::RepositoryError> call_repository_folder(
    const VornCallGlobals& globals) {
  return es::with_context<es::RepositoryError>(
      resolve_call_path(globals.repository_path, globals.working_directory),
      "resolving repository path");
}

// Opens the repository outside any short bound of a caller's local command: the connect that
// the open starts goes on for the calls after it, past that command's bound.
rev::RepositoryResult<rev::SharedRepository> open_call_repository(
    std::optional<rev::WriteToken> token, const std::filesystem::path& path, bool write) {
  vorn::transport::FullServerWait unbounded;
  return rev::open_repository_instance(std::move(token), path,
                                       write ? rev::OpenAccess::Write : rev::OpenAccess::Read);
}

// The body on the opened repository, then the flush of what it wrote (`write`) or the start of
// a background flush (a read), the remote session step and the release.
CallStatus run_opened(rev::SharedRepository repository, bool write, const VornCallGlobals& globals,
                      const std::function<CallStatus(const rev::SharedRepository&)>& body) {
  CallStatus status = body(repository);
  if (write) {
    // What a call that changes the repository reports done is on disk.
    auto flushed = rev::flush_call_stores(*repository, globals.sync_data != 0);
    if (!flushed && status.code == 0) status = call_status_of(flushed.error());
  } else {
    // A read still puts what it fetched from the server into the local stores; the caller
    // does not wait for that to reach the disk, but it must not go with the stores' close.
    rev::start_background_store_flush(*repository, globals.sync_data != 0);
  }
  release_call_repository(prepare_call_remote_session(std::move(repository)));
  return status;
}

}  // namespace

CallStatus run_on_repository(bool write, const CallRunOptions& options,
                             const std::function<CallStatus(const rev::SharedRepository&)>& body,
                             std::optional<rev::WriteToken>& held) {
  auto context = rev::current_execution_context();
  const VornCallGlobals globals = context ? context->globals : VornCallGlobals{};
  auto path = call_repository_folder(globals);
  if (!path) return call_status_of(path.error());
  if (write) {
    if (options.token) {
      held = *options.token;
    } else {
      auto taken = rev::repository_acquire_write_token(*path, options.cancel);
      if (!taken) return cancelled_call_status();
      held = std::move(*taken);
    }
  }
  auto repository = open_call_repository(held, *path, write);
  if (!repository) return call_status_of(repository.error());
  return run_opened(std::move(*repository), write, globals, body);
}

CallStatus run_beside_writers(const CallRunOptions& options,
                              const std::function<CallStatus(const rev::SharedRepository&)>& body,
                              std::optional<rev::WriteToken>& held) {
  // A caller that holds the write token keeps it across: it waits on nothing else.
  if (options.token) return run_on_repository(true, options, body, held);
  auto context = rev::current_execution_context();
  const VornCallGlobals globals = context ? context->globals : VornCallGlobals{};
  auto path = call_repository_folder(globals);
  if (!path) return call_status_of(path.error());
  auto turn = rev::repository_acquire_push_turn(*path, options.cancel);
  if (!turn) return cancelled_call_status();
  held = std::move(*turn);
  rev::SharedRepository repository;
  {
    // The open settles what a killed run left half done: with the write lock, as every write
    // open does. The lock goes with this scope; the instance writes under the turn.
    auto token = rev::repository_acquire_write_token(*path, options.cancel);
    if (!token) return cancelled_call_status();
    auto opened = open_call_repository(std::move(*token), *path, true);
    if (!opened) return call_status_of(opened.error());
    auto beside = std::make_shared<rev::Repository>(**opened);
    beside->write_token = *held;
    repository = std::move(beside);
  }
  return run_opened(std::move(repository), true, globals, body);
}

CallLog::CallLog(std::string_view command)
    : command_(command),
      enabled_(base::log_level_enabled(base::kLogInfo)),
      start_(std::chrono::steady_clock::now()) {
  start_library();
  if (enabled_) {
    base::vorn_log(base::kLogInfo, kLogTarget,
                   "Executing command: " + command_ + " " + std::string(library_version()));
  }
}

void CallLog::arguments(const std::string& rendering) {
  base::vorn_log(base::kLogInfo, kLogTarget, "Command arguments: " + rendering);
}

void CallLog::finish() {
  if (!base::log_level_enabled(base::kLogInfo)) return;
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
  const float seconds =
      static_cast<float>(whole.count()) + static_cast<float>(nanos.count()) / 1e9f;
  base::vorn_log(base::kLogInfo, kLogTarget,
                 "Finished command: " + command_ + " (" + format_call_seconds(seconds) + ")");
}

std::string format_call_seconds(float seconds) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%.2fs", static_cast<double>(seconds));
  return buffer;
}

}  // namespace vorn
