#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace facilities::runtime {

// A hash of a byte sequence and its length (texts, byte arrays, vectors of bytes). Unkeyed:
// ShardedMap mixes its own random seed into whatever its hasher returns.
struct ByteHash {
  template <class Bytes>
  std::size_t operator()(const Bytes& bytes) const noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(std::data(bytes));
    const std::size_t n = std::size(bytes) * sizeof(*std::data(bytes));
    std::uint64_t h = 0xcbf29ce484222325ULL ^ n;
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ULL;
    return static_cast<std::size_t>(h);
  }
};

namespace detail {
inline std::uint64_t mix_seeded(std::uint64_t h, std::uint64_t seed) noexcept {
  h ^= seed;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}
inline std::uint64_t random_seed() {
  std::random_device device;
  return (std::uint64_t{device()} << 32) ^ device();
}
}  // namespace detail

// A concurrent hash map split into shards, each behind its own read/write lock, with a random
// seed per table (so the spread of keys over shards and buckets differs between tables and
// runs). No operation holds two shard locks at once or runs caller code under a lock; values
// come out as copies and replaced or removed values are released after the lock.
// Thread-safe.
template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class ShardedMap {
 public:
  // More than one shard, a power of two: four per hardware thread.
  static std::size_t default_shard_count() {
    return std::bit_ceil(std::max<std::size_t>(2, 4 * std::thread::hardware_concurrency()));
  }

  explicit ShardedMap(std::size_t shards = default_shard_count())
      : seed_(detail::random_seed()), mask_(std::bit_ceil(std::max<std::size_t>(shards, 2)) - 1) {
    shards_.reserve(mask_ + 1);
    for (std::size_t i = 0; i <= mask_; ++i)
      shards_.push_back(std::make_unique<Shard>(Keyed{Hash{}, seed_ * 0x9e3779b97f4a7c15ULL}));
  }
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  std::size_t shard_count() const { return mask_ + 1; }

  std::optional<V> get(const K& key) const {
    const Shard& s = shard(key);
    std::shared_lock lock(s.lock);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  bool contains(const K& key) const {
    const Shard& s = shard(key);
    std::shared_lock lock(s.lock);
    return s.map.contains(key);
  }

  // Inserts or replaces; returns the value it replaced.
  std::optional<V> insert(K key, V value) {
    Shard& s = shard(key);
    std::optional<V> old;
    std::unique_lock lock(s.lock);
    auto [it, inserted] = s.map.try_emplace(std::move(key), std::move(value));
    if (!inserted) {
      old.emplace(std::move(it->second));
      it->second = std::move(value);
    }
    lock.unlock();
    return old;
  }

  // Stores `value` unless an equal value is stored already; the probe takes only the read
  // lock, so repeating a put never writes. Returns the value it replaced.
  std::optional<V> put_if_changed(const K& key, V value) {
    {
      const Shard& s = shard(key);
      std::shared_lock lock(s.lock);
      auto it = s.map.find(key);
      if (it != s.map.end() && it->second == value) return std::nullopt;
    }
    return insert(key, std::move(value));
  }

  std::optional<V> remove(const K& key) {
    Shard& s = shard(key);
    std::optional<V> old;
    std::unique_lock lock(s.lock);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    old.emplace(std::move(it->second));
    s.map.erase(it);
    lock.unlock();
    return old;
  }

  // Runs `fn` on a copy of the entry of `key` (empty when there is none) under the shard's
  // write lock, so a look-up and a change of one key cannot interleave with another's; what
  // `fn` leaves in it is stored, and an emptied optional removes the entry. The value it
  // replaced is released after the lock.
  template <class Fn>
  void update(const K& key, Fn&& fn) {
    Shard& s = shard(key);
    std::optional<V> old;
    std::unique_lock lock(s.lock);
    auto it = s.map.find(key);
    std::optional<V> slot;
    if (it != s.map.end()) slot.emplace(it->second);
    fn(slot);
    if (it != s.map.end()) {
      old.emplace(std::move(it->second));
      if (slot) {
        it->second = std::move(*slot);
      } else {
        s.map.erase(it);
      }
    } else if (slot) {
      s.map.emplace(key, std::move(*slot));
    }
    lock.unlock();
  }

  // Empties every shard in turn; the values are released after each shard's lock.
  void clear() {
    for (auto& s : shards_) {
      Map old(0, s->map.hash_function());
      std::unique_lock lock(s->lock);
      old.swap(s->map);
      lock.unlock();
    }
  }

  // The entry count, summed shard by shard (not a snapshot while others write).
  std::size_t size() const {
    std::size_t n = 0;
    for (const auto& s : shards_) {
      std::shared_lock lock(s->lock);
      n += s->map.size();
    }
    return n;
  }

  // Copies of every entry, shard by shard.
  std::vector<std::pair<K, V>> entries() const {
    std::vector<std::pair<K, V>> out;
    for (const auto& s : shards_) {
      std::shared_lock lock(s->lock);
      out.insert(out.end(), s->map.begin(), s->map.end());
    }
    return out;
  }

 private:
  struct Keyed {
    Hash hash;
    std::uint64_t seed;
    std::size_t operator()(const K& key) const noexcept {
      return static_cast<std::size_t>(detail::mix_seeded(hash(key), seed));
    }
  };
  using Map = std::unordered_map<K, V, Keyed, Eq>;
  struct Shard {
    explicit Shard(Keyed keyed) : map(0, keyed) {}
    mutable std::shared_mutex lock;
    Map map;
  };

  Shard& shard(const K& key) const {
    return *shards_[detail::mix_seeded(Hash{}(key), seed_) & mask_];
  }

  std::uint64_t seed_;
  std::size_t mask_;
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace facilities::runtime
