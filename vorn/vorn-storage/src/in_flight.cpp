/*
 * Lets concurrent callers that want the same partition and address share one piece of work. The
 * first to register a key becomes leader and gets a guard; later callers get a copy of its signal
 * as followers. Destroying the armed guard takes the key out of the table and then fires the
 * signal. Entries live in a sharded table, created by the first registration, with one lock per
 * shard.
 */
#include "vorn-storage/in_flight.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>

namespace vorn::storage {

struct CompletionSignal::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool fired = false;
  std::size_t waiting = 0;
};

CompletionSignal::CompletionSignal() : state_(std::make_shared<State>()) {}
void CompletionSignal::fire() const {
  {
    std::lock_guard lock(state_->mu);
    // Set under the mutex so a waiter cannot see false and then miss the notify. Nothing resets
    // it, so a wait that starts after firing returns at once.
    state_->fired = true;
  }
  state_->cv.notify_all();
}
bool CompletionSignal::fired() const {
  std::lock_guard lock(state_->mu);
  return state_->fired;
}
void CompletionSignal::wait() const {
  std::unique_lock lock(state_->mu);
  ++state_->waiting;
  state_->cv.wait(lock, [&] { return state_->fired; });
  --state_->waiting;
}
std::size_t CompletionSignal::waiters() const {
  std::lock_guard lock(state_->mu);
  return state_->waiting;
}

namespace {

using Key = std::array<std::uint8_t, 64>;

// Bytes 0-15 hold the partition, 16-47 the hash and 48-63 the context, so the key is fully filled
// and two keys match only if all three parts do.
Key make_key(const Partition& p, const Address& a) {
  Key k;
  std::memcpy(k.data(), p.bytes.data(), 16);
  std::memcpy(k.data() + 16, a.hash.bytes.data(), 32);
  std::memcpy(k.data() + 48, a.context.bytes.data(), 16);
  return k;
}

struct KeyHash {
  std::uint64_t seed;
  std::size_t operator()(const Key& k) const {
    std::uint64_t h = seed;
    for (std::size_t i = 0; i < k.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, k.data() + i, 8);
      h ^= w + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    }
    return static_cast<std::size_t>(h);
  }
};

constexpr std::size_t kShards = 64;

struct Shard {
  std::shared_mutex mu;
  std::unordered_map<Key, CompletionSignal, KeyHash> map;
  explicit Shard(KeyHash h) : map(16, h) {}
};

struct Table {
  KeyHash hasher{std::random_device{}() | (std::uint64_t{std::random_device{}()} << 32)};
  std::array<std::unique_ptr<Shard>, kShards> shards;
  Table() {
    for (auto& s : shards) s = std::make_unique<Shard>(hasher);
  }
  Shard& shard(const Key& k) { return *shards[hasher(k) % kShards]; }
};

std::atomic<Table*> g_table{nullptr};
std::once_flag g_table_once;

Table& table() {
  // Never deleted here, so a guard destroyed late in process exit still finds the table.
  std::call_once(g_table_once, [] { g_table.store(new Table()); });
  return *g_table.load();
}

}  // namespace

InFlightGuard::InFlightGuard(Partition partition, Address address, CompletionSignal signal)
    : partition_(partition), address_(address), signal_(std::move(signal)) {}

InFlightGuard::InFlightGuard(InFlightGuard&& other) noexcept
    : partition_(other.partition_),
      address_(other.address_),
      signal_(other.signal_),
      armed_(other.armed_) {
  // Disarms the source so that only the new guard removes the key and fires.
  other.armed_ = false;
}

InFlightGuard::~InFlightGuard() {
  if (!armed_) return;
  Table* t = g_table.load();
  if (t == nullptr) return;
  const Key k = make_key(partition_, address_);
  std::optional<CompletionSignal> removed;
  {
    Shard& s = t->shard(k);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(k);
    if (it != s.map.end()) {
      removed = std::move(it->second);
      s.map.erase(it);
    }
  }
  // Fired after the erase and outside the shard lock, so a woken follower that registers again
  // does not meet the finished entry.
  if (removed) removed->fire();
}

InFlightRegistration register_in_flight(const Partition& partition, const Address& address) {
  Table& t = table();
  const Key k = make_key(partition, address);
  Shard& s = t.shard(k);
  // Held exclusively from the find through the emplace; otherwise two callers could both miss the
  // key and both become leader.
  std::unique_lock lock(s.mu);
  auto it = s.map.find(k);
  InFlightRegistration r;
  if (it != s.map.end()) {
    r.follower = it->second;
    return r;
  }
  CompletionSignal signal;
  s.map.emplace(k, signal);
  r.leader.emplace(partition, address, std::move(signal));
  return r;
}

std::optional<CompletionSignal> lookup_in_flight(const Partition& partition,
                                                 const Address& address) {
  Table* t = g_table.load();
  if (t == nullptr) return std::nullopt;
  const Key k = make_key(partition, address);
  Shard& s = t->shard(k);
  std::shared_lock lock(s.mu);
  auto it = s.map.find(k);
  if (it == s.map.end()) return std::nullopt;
  return it->second;
}

bool in_flight_table_exists() { return g_table.load() != nullptr; }

}  // namespace vorn::storage
