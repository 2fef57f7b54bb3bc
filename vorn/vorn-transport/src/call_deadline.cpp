/*
 * Gives a call and the work under it one common deadline. The outermost CallDeadline binds the end
 * time for its scope, and nested ones leave it in place. The free functions read that binding and
 * turn it into a wait length, a yes or no, or the error to report. If a server wait is current,
 * its window can end the call earlier. With nothing bound, waits get the cap they asked for.
 */
#include "vorn-transport/call_deadline.hpp"

#include <algorithm>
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

using State = ServerWindow::State;

// Where the call's time ends as things stand at `now`.
rt::Clock::time_point effective_end(const OpenDeadline& open, rt::Clock::time_point now) {
  // With no window, or with an extending one in state Heard, only the deadline counts. Otherwise
  // the earlier end wins: a deadline 30 s away and a window ending in 10 s give 10 s.
  if (!open.window || (open.window->extends() && open.window->at(now) == State::Heard))
    return open.end;
  return std::min(open.end, open.window->end());
}

// With a cap of 500 ms, 1.2 ms left gives 2, 700 ms left gives 500, and an end already reached
// gives 0.
std::chrono::milliseconds left_until(rt::Clock::time_point end, rt::Clock::time_point now,
                                     std::chrono::milliseconds cap) {
  const auto left = end - now;
  if (left <= rt::Clock::duration::zero()) return std::chrono::milliseconds(0);
  // Rounded up: a wait of the time left must reach the deadline.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left);
  return ms < cap ? ms : cap;
}

}  // namespace

CallDeadline::CallDeadline() : CallDeadline(transport_seams().call_deadline) {}

CallDeadline::CallDeadline(std::string_view endpoint)
    : CallDeadline(transport_seams().call_deadline, endpoint) {}

CallDeadline::CallDeadline(std::chrono::milliseconds length, std::string_view endpoint) {
  // A nested deadline ignores its own length, so inner steps cannot extend the call. It only
  // passes its endpoint on to the window.
  if (const OpenDeadline* open = open_deadline.get()) {
    if (open->window && !endpoint.empty()) open->window->adopt_endpoint(endpoint);
    return;
  }
  const auto now = transport_seams().call_clock->now();
  OpenDeadline deadline{now + length, length, nullptr};
  if (auto wait = current_server_wait())
    deadline.window = std::make_shared<ServerWindow>(std::move(wait), std::string(endpoint));
  bound_.emplace(open_deadline, std::move(deadline));
}

CallDeadline::~CallDeadline() = default;

std::chrono::milliseconds call_time_left(std::chrono::milliseconds cap) {
  const OpenDeadline* open = open_deadline.get();
  if (open == nullptr) return cap;
  const auto now = transport_seams().call_clock->now();
  return left_until(effective_end(*open, now), now, cap);
}

std::chrono::milliseconds call_wait_left(std::chrono::milliseconds cap) {
  const OpenDeadline* open = open_deadline.get();
  if (open == nullptr) return cap;
  const auto now = transport_seams().call_clock->now();
  auto end = effective_end(*open, now);
  // While the state is Waiting, the wait also stops at the window's next point, so that the caller
  // wakes there and looks again.
  if (open->window && open->window->at(now) == State::Waiting)
    end = std::min(end, open->window->next_point(now));
  return left_until(end, now, cap);
}

bool call_deadline_passed() {
  const OpenDeadline* open = open_deadline.get();
  if (open == nullptr) return false;
  const auto now = transport_seams().call_clock->now();
  // Reaching the end exactly counts as passed, in step with left_until returning 0.
  return now >= effective_end(*open, now);
}

std::chrono::milliseconds call_deadline_length() {
  const OpenDeadline* open = open_deadline.get();
  if (open == nullptr) return transport_seams().call_deadline;
  if (open->window) {
    const auto state = open->window->at(transport_seams().call_clock->now());
    // In these two states the window is what ran out, so its length is reported instead of the
    // call's.
    if (state == State::Silent || state == State::Spent) return open->window->length();
  }
  return open->length;
}

TransportError call_timed_out(std::chrono::milliseconds waited, std::source_location site) {
  // The window's state picks the error first; the waited time appears only in the plain timeout
  // text.
  if (const OpenDeadline* open = open_deadline.get(); open != nullptr && open->window) {
    const auto state = open->window->at(transport_seams().call_clock->now());
    if (state == State::Spent) return bound_spent_error(site);
    if (state == State::Silent) return server_silent_error(open->window->length(), site);
  }
  return transport_error_internal(
      std::string(error_set::kCallTimedOutText) + std::to_string(waited.count()) + " ms", site);
}

TransportError call_deadline_passed_error(std::source_location site) {
  return call_timed_out(call_deadline_length(), site);
}

}  // namespace vorn::transport
