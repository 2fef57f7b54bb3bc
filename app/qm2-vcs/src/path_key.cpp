/*
 * Hashes and compares paths by their parts, so that "a//b", "./a/b" and "a/b" are one key, and
 * keeps an index from path to number on that basis. The index holds its entries in one array,
 * their key bytes in one string, and an open-addressing slot table that points into the entries.
 * Ordinary lookups and inserts share one probe. A second way in, size_distinct followed by
 * place_distinct calls, lets several threads fill an index that was sized beforehand.
 */
#include "qm2-vcs/path_key.hpp"

#include <atomic>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>

namespace qm2::vcs {

namespace {

// ".." stays a part, and a leading slash leaves no trace: "/a/./b/" yields "a" and "b".
template <class F>
void for_each_part(std::string_view path, F&& f) {
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") f(part);
    i = j + 1;
  }
}

// Seeded once per process so no input can count on colliding keys.
std::size_t hash_seed() {
  static const std::size_t seed = [] {
    std::random_device rd;
    return (static_cast<std::size_t>(rd()) << 32) ^ rd();
  }();
  return seed;
}

// Whether the spelling is its own normal form: no empty part and no "." part.
bool is_normal(std::string_view path) {
  // Must agree with normal_path: a path accepted here is hashed as it stands, so a wrong yes would
  // give equal paths different hashes. The empty path counts as normal, which lets "" and "."
  // share a hash.
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    const std::size_t length = i - start;
    if (length == 0 ? !path.empty() : length == 1 && path[start] == '.') return false;
    start = i + 1;
  }
  return true;
}

// A 64-bit multiply-and-shift hash over 8-byte words (the widely used 64A mixing).
std::uint64_t hash_bytes(std::string_view bytes, std::uint64_t seed) {
  constexpr std::uint64_t m = 0xc6a4a7935bd1e995ull;
  constexpr int r = 47;
  // The length enters the start value because the tail is padded with zero bytes: "a" and "a" plus
  // a zero byte load the same word and differ only here.
  std::uint64_t h = seed ^ (bytes.size() * m);
  const char* p = bytes.data();
  const char* const end = p + (bytes.size() & ~std::size_t{7});
  for (; p != end; p += 8) {
    std::uint64_t k;
    std::memcpy(&k, p, 8);
    k *= m;
    k ^= k >> r;
    k *= m;
    h ^= k;
    h *= m;
  }
  if (const std::size_t tail = bytes.size() & 7; tail != 0) {
    std::uint64_t k = 0;
    std::memcpy(&k, p, tail);
    h ^= k;
    h *= m;
  }
  h ^= h >> r;
  h *= m;
  h ^= h >> r;
  return h;
}

}  // namespace

std::vector<std::string_view> path_parts(std::string_view path) {
  std::vector<std::string_view> parts;
  for_each_part(path, [&](std::string_view p) { parts.push_back(p); });
  return parts;
}

bool same_path(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const auto pa = path_parts(a);
  const auto pb = path_parts(b);
  return pa == pb;
}

std::string normal_path(std::string_view path) {
  std::string out;
  for_each_part(path, [&](std::string_view p) {
    if (!out.empty()) out += '/';
    out += p;
  });
  return out;
}

std::size_t path_hash(std::string_view path) {
  if (is_normal(path)) return hash_bytes(path, hash_seed());
  return hash_bytes(normal_path(path), hash_seed());
}

std::size_t PathKeyHash::operator()(std::string_view path) const { return path_hash(path); }

void PathIndex::reserve(std::size_t count) {
  entries_.reserve(count);
  // The table is kept at most half full, so a probe is sure to meet an empty slot and end.
  if (count > slots_.size() / 2) grow_table(count * 2);
}

void PathIndex::reserve(std::size_t count, std::size_t key_bytes) {
  reserve(count);
  keys_.reserve(key_bytes);
}

std::pair<PathIndex::const_iterator, bool> PathIndex::emplace(std::string_view path,
                                                              std::uint64_t value) {
  return insert(path, path_hash(path), value, false);
}

std::pair<PathIndex::const_iterator, bool> PathIndex::insert_or_assign(std::string_view path,
                                                                       std::uint64_t value) {
  return insert(path, path_hash(path), value, true);
}

// The hash must equal path_hash(path): find computes its own, and an entry stored under another
// value could be missed.
std::pair<PathIndex::const_iterator, bool> PathIndex::insert_or_assign_hashed(std::string_view path,
                                                                              std::size_t hash,
                                                                              std::uint64_t value) {
  return insert(path, hash, value, true);
}

PathIndex::const_iterator PathIndex::find(std::string_view path) const {
  // An empty index may have no slots at all, and the mask in probe would then wrap around.
  if (entries_.empty()) return end();
  const Slot& slot = slots_[probe(path, path_hash(path))];
  return slot.entry == 0 ? end() : const_iterator(this, slot.entry - 1);
}

std::uint64_t PathIndex::at(std::string_view path) const {
  const auto it = find(path);
  if (it == end()) throw std::out_of_range("PathIndex::at");
  return it->second;
}

// Returns the slot that holds the path or, failing that, the empty slot where it belongs. Low hash
// bits pick the first slot and the high 32 bits form the tag, so parts are compared only when the
// tags match.
std::size_t PathIndex::probe(std::string_view path, std::size_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  const auto tag = static_cast<std::uint32_t>(hash >> 32);
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.entry == 0) return i;
    if (slot.tag == tag) {
      const Entry& e = entries_[slot.entry - 1];
      if (same_path(std::string_view(keys_).substr(e.offset, e.length), path)) return i;
    }
  }
}

void PathIndex::grow_table(std::size_t min_slots) {
  // A power of two, so that a mask can stand in for the modulo.
  std::size_t n = 16;
  while (n < min_slots) n *= 2;
  if (n <= slots_.size()) return;
  slots_.assign(n, Slot{0, 0});
  const std::size_t mask = n - 1;
  for (std::size_t pos = 0; pos < entries_.size(); ++pos) {
    const std::size_t hash = path_hash(entry_at(pos).first);
    std::size_t i = hash & mask;
    while (slots_[i].entry != 0) i = (i + 1) & mask;
    slots_[i] = Slot{static_cast<std::uint32_t>(hash >> 32), static_cast<std::uint32_t>(pos + 1)};
  }
}

std::pair<PathIndex::const_iterator, bool> PathIndex::insert(std::string_view path,
                                                             std::size_t hash, std::uint64_t value,
                                                             bool assign) {
  // Growing comes before the probe, since it replaces the slots and would spoil the reference
  // taken next. With 16 slots, the ninth entry asks for 18 and gets 32.
  if ((entries_.size() + 1) * 2 > slots_.size()) grow_table((entries_.size() + 1) * 2);
  Slot& slot = slots_[probe(path, hash)];
  if (slot.entry != 0) {
    if (assign) entries_[slot.entry - 1].value = value;
    return {const_iterator(this, slot.entry - 1), false};
  }
  // Offsets, lengths and entry positions are stored in 32 bits. Slots hold the position plus one,
  // because 0 marks an empty slot.
  constexpr std::size_t kLimit = std::numeric_limits<std::uint32_t>::max();
  if (entries_.size() >= kLimit - 1 || keys_.size() + path.size() > kLimit)
    throw std::length_error("PathIndex: too many entries");
  entries_.push_back(Entry{value, static_cast<std::uint32_t>(keys_.size()),
                           static_cast<std::uint32_t>(path.size())});
  keys_.append(path);
  slot = Slot{static_cast<std::uint32_t>(hash >> 32), static_cast<std::uint32_t>(entries_.size())};
  return {const_iterator(this, entries_.size() - 1), true};
}

// Refuses, with nothing changed, when the index already has entries or the sizes pass the 32-bit
// limits. After true, the entries are blank until place_distinct fills them.
bool PathIndex::size_distinct(std::size_t count, std::size_t key_bytes) {
  constexpr std::size_t kLimit = std::numeric_limits<std::uint32_t>::max();
  if (!entries_.empty() || count >= kLimit - 1 || key_bytes > kLimit) return false;
  reserve(count);
  keys_.resize(key_bytes);
  entries_.resize(count);
  return true;
}

// Each call needs its own i and its own key range, since those two writes are not synchronised.
// False means an equal path already holds a slot; entry i is then written, but no slot leads to
// it.
bool PathIndex::place_distinct(std::size_t i, std::string_view path, std::size_t hash,
                               std::uint64_t value, std::size_t key_offset) {
  std::memcpy(keys_.data() + key_offset, path.data(), path.size());
  entries_[i] =
      Entry{value, static_cast<std::uint32_t>(key_offset), static_cast<std::uint32_t>(path.size())};
  const Slot mine{static_cast<std::uint32_t>(hash >> 32), static_cast<std::uint32_t>(i + 1)};
  const std::size_t mask = slots_.size() - 1;
  // A slot once taken is never given back, so every path stays reachable from its first slot
  // by taken ones, as one thread's inserts leave it. The release publishes the entry and its
  // key to a part that finds the slot taken.
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    std::atomic_ref<Slot> slot(slots_[at]);
    Slot seen = slot.load(std::memory_order_acquire);
    // A weak exchange may fail with no rival, leaving seen.entry at 0, so it is tried again. If
    // another thread won, seen now holds its slot, and the acquire makes its entry readable below.
    while (seen.entry == 0) {
      if (slot.compare_exchange_weak(seen, mine, std::memory_order_release,
                                     std::memory_order_acquire))
        return true;
    }
    if (seen.tag == mine.tag) {
      const Entry& e = entries_[seen.entry - 1];
      if (same_path(std::string_view(keys_).substr(e.offset, e.length), path)) return false;
    }
  }
}

void PathIndex::clear() {
  keys_.clear();
  entries_.clear();
  slots_.clear();
}

// With equal sizes a one-way check is enough, as a set holds no duplicates.
bool path_sets_equal(const PathSet& a, const PathSet& b) {
  if (a.size() != b.size()) return false;
  for (const auto& p : a)
    if (!b.contains(p)) return false;
  return true;
}

}  // namespace qm2::vcs
