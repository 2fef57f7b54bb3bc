#include "vorn-transport/server_wait.hpp"

#include <map>
#include <string>

#include "facilities/runtime/spawn.hpp"
#include "transport_log.hpp"
#include "vorn-error-set/call_timeout.hpp"
#include "vorn-transport/call_deadline.hpp"
#include "vorn-transport/channel.hpp"

namespace vorn::transport {

namespace rt = facilities::runtime;

namespace {

// Null bound: lifted (FullServerWait).
const rt::TaskLocal<std::shared_ptr<ServerWaitState>> server_wait;

// What the process knows of one endpoint's server. The sequence numbers order what was heard
// and the probes against the windows' openings without reading a clock (a test's manual clock
// may stand still across them).
struct EndpointRecord {
  std::uint64_t heard = 0;        // sequence number of the last thing heard; 0: nothing
  std::uint64_t probe_start = 0;  // sequence number of the last probe's start
  std::optional<rt::Clock::time_point> marked;  // when a window last found it silent
  bool probing = false;
  ServerProbes probes;
};

// A process-wide table: a later command's call to a marked endpoint probes at once, whichever
// repository of the endpoint it opens.
struct EndpointTable {
  std::mutex lock;
  std::map<std::string, EndpointRecord, std::less<>> records;
  std::atomic<std::uint64_t> sequence{0};
  std::atomic<std::size_t> windows{0};
  std::atomic<std::size_t> marks{0};
};

EndpointTable& endpoint_table() {
  static auto* table = new EndpointTable;
  return *table;
}

// REQUIRES: table.lock held.
void heard_locked(EndpointTable& table, EndpointRecord& record) {
  record.heard = table.sequence.fetch_add(1) + 1;
  if (record.marked) {
    record.marked.reset();
    table.marks.fetch_sub(1);
  }
}

bool heard_since(std::string_view endpoint, std::uint64_t opened) {
  if (endpoint.empty()) return false;
  auto& table = endpoint_table();
  std::lock_guard guard(table.lock);
  auto it = table.records.find(endpoint);
  return it != table.records.end() && it->second.heard > opened;
}

void mark_silent(std::string_view endpoint, rt::Clock::time_point now) {
  if (endpoint.empty()) return;
  auto& table = endpoint_table();
  std::lock_guard guard(table.lock);
  auto& record = table.records[std::string(endpoint)];
  if (!record.marked) table.marks.fetch_add(1);
  record.marked = now;
}

void finish_probe(const std::string& endpoint, bool answered) {
  auto& table = endpoint_table();
  std::lock_guard guard(table.lock);
  auto& record = table.records[endpoint];
  record.probing = false;
  record.probes.running = false;
  if (!answered) return;
  ++record.probes.answered;
  heard_locked(table, record);
}

// Sets up a new connection to `endpoint` within `within` on the call clock, outside the call
// that started it (its deadline, bound and cancel are not the probe's), and drops it.
void run_probe(std::string endpoint, std::chrono::milliseconds within) {
  rt::spawn_blocking([endpoint = std::move(endpoint), within] {
    rt::with_task_locals(rt::TaskLocalSnapshot{}, [&] {
      bool answered = false;
      {
        CallDeadline deadline(within);
        answered = connect_channel(endpoint).has_value();
      }
      log_at(vorn::base::kLogDebug, kGrpcTarget, [&] {
        return "Probe of " + endpoint + (answered ? ": the server answered" : ": no answer");
      });
      finish_probe(endpoint, answered);
    });
  }).detach();
}

TransportError unreached(std::string text, std::source_location site) {
  auto error = transport_error_internal(std::move(text), site);
  error.push_location(error_set::server_unreached_location());
  return error;
}

}  // namespace

// One period of a bound: from its first call's start to the bound's length after, with its
// probe point, and the heard sequence when a waiter first reached that point (0: none yet).
struct ServerWaitPeriod {
  rt::Clock::time_point end;
  rt::Clock::time_point probe_at;
  std::atomic<std::uint64_t> probe_point{0};
};

LocalServerWait::LocalServerWait(ServerWaitPurpose purpose) {
  const std::shared_ptr<ServerWaitState>* outer = server_wait.get();
  if (outer != nullptr && *outer) {
    state_ = *outer;
    return;
  }
  state_ = std::make_shared<ServerWaitState>();
  state_->length = transport_seams().local_server_wait;
  state_->purpose = purpose;
  bound_.emplace(server_wait, state_);
}

LocalServerWait::~LocalServerWait() = default;

bool LocalServerWait::unanswered() const { return state_->unanswered.load(); }

FullServerWait::FullServerWait() {
  if (server_wait.get() != nullptr) lifted_.emplace(server_wait, nullptr);
}

FullServerWait::~FullServerWait() = default;

std::shared_ptr<ServerWaitState> current_server_wait() {
  const std::shared_ptr<ServerWaitState>* bound = server_wait.get();
  return bound != nullptr ? *bound : nullptr;
}

ServerWindow::ServerWindow(std::shared_ptr<ServerWaitState> bound, std::string endpoint)
    : bound_(std::move(bound)), endpoint_(std::move(endpoint)) {
  auto& table = endpoint_table();
  // Counted before the opening is read, so that nothing heard after it skips the table.
  table.windows.fetch_add(1);
  opened_ = table.sequence.load();
  const auto now = transport_seams().call_clock->now();
  if (bound_->unanswered.load()) {
    state_ = State::Spent;
    end_ = now;
    return;
  }
  std::lock_guard guard(bound_->period_lock);
  if (!bound_->period || now >= bound_->period->end) {
    auto period = std::make_shared<ServerWaitPeriod>();
    period->end = now + bound_->length;
    period->probe_at = endpoint_unanswered(endpoint_) ? now : now + bound_->length / 3;
    bound_->period = std::move(period);
  }
  period_ = bound_->period;
  end_ = period_->end;
}

ServerWindow::~ServerWindow() { endpoint_table().windows.fetch_sub(1); }

std::string ServerWindow::endpoint() const {
  std::lock_guard guard(lock_);
  return endpoint_;
}

void ServerWindow::adopt_endpoint(std::string_view endpoint) {
  std::lock_guard guard(lock_);
  if (endpoint_.empty()) endpoint_ = std::string(endpoint);
}

std::uint64_t ServerWindow::heard_after() const {
  const std::uint64_t probe_point = period_ ? period_->probe_point.load() : 0;
  return probe_point != 0 && probe_point < opened_ ? probe_point : opened_;
}

ServerWindow::State ServerWindow::at(rt::Clock::time_point now) {
  State state = state_.load();
  if (state != State::Waiting) return state;
  if (heard_since(endpoint(), heard_after())) {
    state_.compare_exchange_strong(state, State::Heard);
    return state_.load();
  }
  if (now < end_) return State::Waiting;
  if (state_.compare_exchange_strong(state, State::Silent)) {
    const std::string endpoint = this->endpoint();
    mark_silent(endpoint, now);
    bound_->unanswered.store(true);
    log_at(vorn::base::kLogInfo, kGrpcTarget, [&] {
      return "No answer from " + endpoint + " nor from its connection within " +
             std::to_string(bound_->length.count()) + " ms";
    });
  }
  return state_.load();
}

rt::Clock::time_point ServerWindow::next_point(rt::Clock::time_point now) {
  if (at(now) != State::Waiting || !extends()) return end_;
  if (now < period_->probe_at) return period_->probe_at;
  auto& table = endpoint_table();
  if (period_->probe_point.load() == 0) {
    std::uint64_t none = 0;
    period_->probe_point.compare_exchange_strong(none, table.sequence.fetch_add(1) + 1);
  }
  const std::string endpoint = this->endpoint();
  if (endpoint.empty()) return end_;
  {
    std::lock_guard guard(table.lock);
    auto& record = table.records[endpoint];
    const std::uint64_t after = heard_after();
    if (record.probing || record.probe_start > after || record.heard > after) return end_;
    record.probing = true;
    record.probe_start = table.sequence.fetch_add(1) + 1;
    ++record.probes.started;
    record.probes.running = true;
  }
  run_probe(endpoint, std::chrono::ceil<std::chrono::milliseconds>(end_ - now));
  return end_;
}

void note_server_heard(std::string_view endpoint) {
  auto& table = endpoint_table();
  if (endpoint.empty() || (table.windows.load() == 0 && table.marks.load() == 0)) return;
  std::lock_guard guard(table.lock);
  auto it = table.records.find(endpoint);
  if (it == table.records.end()) {
    // Only an open window reads what an endpoint without a record answers.
    if (table.windows.load() == 0) return;
    it = table.records.emplace(std::string(endpoint), EndpointRecord{}).first;
  }
  heard_locked(table, it->second);
}

bool endpoint_unanswered(std::string_view endpoint) {
  auto& table = endpoint_table();
  if (endpoint.empty() || table.marks.load() == 0) return false;
  const auto now = transport_seams().call_clock->now();
  std::lock_guard guard(table.lock);
  auto it = table.records.find(endpoint);
  if (it == table.records.end() || !it->second.marked) return false;
  if (now - *it->second.marked < transport_seams().unanswered_hold) return true;
  it->second.marked.reset();
  table.marks.fetch_sub(1);
  return false;
}

std::optional<TransportError> refuse_before_sending(std::string_view endpoint) {
  auto bound = current_server_wait();
  if (!bound) return std::nullopt;
  if (bound->unanswered.load() ||
      (bound->purpose == ServerWaitPurpose::EarlyCopies && endpoint_unanswered(endpoint)))
    return bound_spent_error();
  return std::nullopt;
}

TransportError server_silent_error(std::chrono::milliseconds waited, std::source_location site) {
  return unreached(std::string(error_set::kCallTimedOutText) + std::to_string(waited.count()) +
                       " ms" + std::string(error_set::kServerSilentText),
                   site);
}

TransportError bound_spent_error(std::source_location site) {
  return unreached(std::string(error_set::kCallTimedOutText) +
                       "the wait this command already spent on it" +
                       std::string(error_set::kServerSilentText) + " (not sent)",
                   site);
}

ServerProbes server_probes(std::string_view endpoint) {
  auto& table = endpoint_table();
  std::lock_guard guard(table.lock);
  auto it = table.records.find(endpoint);
  return it == table.records.end() ? ServerProbes{} : it->second.probes;
}

}  // namespace vorn::transport
