#include "vorn-transport/call_deadline.hpp"

#include <string>
#include <string_view>

#include "vorn-transport/seams.hpp"

namespace vorn::transport {

namespace rt = facilities::runtime;

namespace {

struct OpenDeadline {
  bool open = false;
  rt::Clock::time_point end{};
  std::chrono::milliseconds length{0};
};

thread_local OpenDeadline t_deadline;

}  // namespace

CallDeadline::CallDeadline() : CallDeadline(transport_seams().call_deadline) {}

CallDeadline::CallDeadline(std::chrono::milliseconds length) {
  if (t_deadline.open) return;
  t_deadline = {true, transport_seams().call_clock->now() + length, length};
  opened_ = true;
}

CallDeadline::~CallDeadline() {
  if (opened_) t_deadline = {};
}

std::chrono::milliseconds call_time_left(std::chrono::milliseconds cap) {
  if (!t_deadline.open) return cap;
  const auto left = t_deadline.end - transport_seams().call_clock->now();
  if (left <= rt::Clock::duration::zero()) return std::chrono::milliseconds(0);
  // Rounded up: a wait of the time left must reach the deadline.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left);
  return ms < cap ? ms : cap;
}

bool call_deadline_passed() {
  return t_deadline.open && transport_seams().call_clock->now() >= t_deadline.end;
}

TransportError call_timed_out(std::chrono::milliseconds waited, std::source_location site) {
  return transport_error_internal(
      std::string(error_set::kCallTimedOutText) + std::to_string(waited.count()) + " ms", site);
}

std::chrono::milliseconds call_deadline_length() {
  return t_deadline.open ? t_deadline.length : transport_seams().call_deadline;
}

TransportError call_deadline_passed_error(std::source_location site) {
  return call_timed_out(call_deadline_length(), site);
}

}  // namespace vorn::transport
