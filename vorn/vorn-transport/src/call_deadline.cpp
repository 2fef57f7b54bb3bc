#include "vorn-transport/call_deadline.hpp"

#include <string>
#include <string_view>

#include "vorn-transport/seams.hpp"
#include "vorn-transport/server_wait.hpp"

namespace vorn::transport {

namespace rt = facilities::runtime;

namespace {

// The deadline of the call a thread runs for: bound for the call's extent and captured into
// every task spawned under it, so that the work a call fans out to other threads spends the
// call's one deadline instead of opening a fresh one each.
const rt::TaskLocal<OpenDeadline> open_deadline;

}  // namespace

CallDeadline::CallDeadline() : CallDeadline(transport_seams().call_deadline) {}

CallDeadline::CallDeadline(std::chrono::milliseconds length) {
  if (open_deadline.is_set()) return;
  const auto now = transport_seams().call_clock->now();
  if (auto wait = current_server_wait()) {
    // A local command's bound ran out already: the call ends before it is sent.
    if (wait->unanswered.load()) {
      bound_.emplace(open_deadline, OpenDeadline{now, wait->length});
      return;
    }
    if (wait->length < length) length = wait->length;
  }
  bound_.emplace(open_deadline, OpenDeadline{now + length, length});
}

CallDeadline::~CallDeadline() = default;

std::chrono::milliseconds call_time_left(std::chrono::milliseconds cap) {
  const OpenDeadline* open = open_deadline.get();
  if (open == nullptr) return cap;
  const auto left = open->end - transport_seams().call_clock->now();
  if (left <= rt::Clock::duration::zero()) return std::chrono::milliseconds(0);
  // Rounded up: a wait of the time left must reach the deadline.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left);
  return ms < cap ? ms : cap;
}

bool call_deadline_passed() {
  const OpenDeadline* open = open_deadline.get();
  return open != nullptr && transport_seams().call_clock->now() >= open->end;
}

TransportError call_timed_out(std::chrono::milliseconds waited, std::source_location site) {
  note_bound_ran_out();
  return transport_error_internal(
      std::string(error_set::kCallTimedOutText) + std::to_string(waited.count()) + " ms", site);
}

std::chrono::milliseconds call_deadline_length() {
  const OpenDeadline* open = open_deadline.get();
  return open != nullptr ? open->length : transport_seams().call_deadline;
}

TransportError call_deadline_passed_error(std::source_location site) {
  return call_timed_out(call_deadline_length(), site);
}

}  // namespace vorn::transport
