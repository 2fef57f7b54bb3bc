#pragma once

#include <memory>
#include <optional>

#include "vorn-storage/fragment.hpp"

namespace vorn::storage {

// A one-shot signal that any number of waiters may wait on, also after it fired.
// Copies share the signal. Thread-safe.
class CompletionSignal {
 public:
  CompletionSignal();
  void fire() const;
  bool fired() const;
  void wait() const;
  // Threads waiting right now (for tests that must know a waiter has arrived).
  std::size_t waiters() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The claim of the one writer (the leader) of a (partition, address) pair. Destroying it
// removes the table entry and then fires the signal, waking followers and readers.
class InFlightGuard {
 public:
  InFlightGuard(Partition partition, Address address, CompletionSignal signal);
  InFlightGuard(InFlightGuard&& other) noexcept;
  InFlightGuard& operator=(InFlightGuard&&) = delete;
  ~InFlightGuard();
  const CompletionSignal& signal() const { return signal_; }

 private:
  Partition partition_;
  Address address_;
  CompletionSignal signal_;
  bool armed_ = true;
};

// Leader (with its guard) or follower (with the leader's signal).
struct InFlightRegistration {
  std::optional<InFlightGuard> leader;
  std::optional<CompletionSignal> follower;
};

// Registers a write of (partition, address) in the process-wide table. Thread-safe.
InFlightRegistration register_in_flight(const Partition& partition, const Address& address);
// The signal of a write in progress, if any; never creates the table.
std::optional<CompletionSignal> lookup_in_flight(const Partition& partition,
                                                 const Address& address);
// Whether anything was ever registered in this process.
bool in_flight_table_exists();

}  // namespace vorn::storage
