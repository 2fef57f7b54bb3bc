#include "vorn-transport/server_wait.hpp"

#include <map>
#include <mutex>
#include <string>

#include "vorn-transport/call_deadline.hpp"
#include "vorn-transport/seams.hpp"

namespace vorn::transport {

namespace rt = facilities::runtime;

namespace {

// Null bound: lifted (FullServerWait).
const rt::TaskLocal<std::shared_ptr<ServerWaitState>> server_wait;

// The endpoints whose last call under a bound ran out of time, with when it did (call clock).
// A process-wide table: the commands right after one that went unanswered fail at once too,
// whichever repository of the endpoint they open.
struct UnansweredTable {
  std::mutex lock;
  std::map<std::string, rt::Clock::time_point, std::less<>> marked;
  std::atomic<std::size_t> count{0};
};

UnansweredTable& unanswered_table() {
  static auto* table = new UnansweredTable;
  return *table;
}

}  // namespace

LocalServerWait::LocalServerWait() {
  const std::shared_ptr<ServerWaitState>* outer = server_wait.get();
  if (outer != nullptr && *outer) {
    state_ = *outer;
    return;
  }
  state_ = std::make_shared<ServerWaitState>();
  state_->length = transport_seams().local_server_wait;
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

bool endpoint_unanswered(std::string_view endpoint) {
  auto& table = unanswered_table();
  if (table.count.load() == 0) return false;
  const auto now = transport_seams().call_clock->now();
  std::lock_guard guard(table.lock);
  auto it = table.marked.find(endpoint);
  if (it == table.marked.end()) return false;
  if (now - it->second < transport_seams().unanswered_hold) return true;
  table.marked.erase(it);
  table.count.store(table.marked.size());
  return false;
}

std::optional<TransportError> refuse_unanswered(std::string_view endpoint) {
  auto bound = current_server_wait();
  if (!bound) return std::nullopt;
  if (!bound->unanswered.load() && !endpoint_unanswered(endpoint)) return std::nullopt;
  bound->unanswered.store(true);
  return call_timed_out(bound->length);
}

void note_bound_ran_out() {
  if (auto bound = current_server_wait()) bound->unanswered.store(true);
}

void note_server_outcome(std::string_view endpoint, const TransportError* error) {
  auto& table = unanswered_table();
  if (error != nullptr && is_call_timeout(*error)) {
    if (!current_server_wait()) return;
    const auto now = transport_seams().call_clock->now();
    std::lock_guard guard(table.lock);
    table.marked.insert_or_assign(std::string(endpoint), now);
    table.count.store(table.marked.size());
    return;
  }
  // A lost connection or a failure of our own says nothing of the server; anything else it
  // sent is an answer.
  if (error != nullptr && (error->kind() == error_set::Kind::Disconnected ||
                           error->kind() == error_set::Kind::Internal))
    return;
  if (table.count.load() == 0) return;
  std::lock_guard guard(table.lock);
  table.marked.erase(std::string(endpoint));
  table.count.store(table.marked.size());
}

}  // namespace vorn::transport
