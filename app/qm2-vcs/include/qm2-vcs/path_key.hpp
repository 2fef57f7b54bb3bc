#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qm2::vcs {

// Paths of a working tree are git's bytes and only "/" separates them (a "\" is a name
// character). Two spellings name the same path when their parts agree after splitting at "/"
// and dropping empty and "." parts: "a//b/" and "./a/b" are "a/b". The one normaliser behind
// the tree's path index, the path sets and the revert's selection match.

// The parts of `path` after that normalisation (views into `path`).
std::vector<std::string_view> path_parts(std::string_view path);
// Whether two spellings name the same path.
bool same_path(std::string_view a, std::string_view b);
// The normalised spelling: the parts joined by "/".
std::string normal_path(std::string_view path);

// A hash of the normalised spelling, seeded once per process: equal paths hash alike.
std::size_t path_hash(std::string_view path);

struct PathKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view path) const;
};
struct PathKeyEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return same_path(a, b); }
};

using PathSet = std::unordered_set<std::string, PathKeyHash, PathKeyEq>;
template <class V>
using PathMap = std::unordered_map<std::string, V, PathKeyHash, PathKeyEq>;

// A map from path (compared as paths) to a number, kept flat for the tree's index of one entry
// per node: the keys' bytes in one buffer, the entries in the order they came, and an
// open-addressed table of entry numbers. A node-based map took an allocation per key; this
// takes three for the whole index. A key keeps the spelling it was first given; iteration
// follows the entries' order.
class PathIndex {
  struct Entry {
    std::uint64_t value;
    std::uint32_t offset;
    std::uint32_t length;
  };
  struct alignas(8) Slot {
    std::uint32_t tag;    // the hash's high half
    std::uint32_t entry;  // the entry's number plus one; 0 while the slot is free
  };

 public:
  using value_type = std::pair<std::string_view, std::uint64_t>;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = PathIndex::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = value_type;
    struct pointer {
      value_type pair;
      const value_type* operator->() const { return &pair; }
    };

    const_iterator() = default;
    value_type operator*() const { return owner_->entry_at(pos_); }
    pointer operator->() const { return pointer{**this}; }
    const_iterator& operator++() {
      ++pos_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++pos_;
      return before;
    }
    friend bool operator==(const const_iterator&, const const_iterator&) = default;

   private:
    friend class PathIndex;
    const_iterator(const PathIndex* owner, std::size_t pos) : owner_(owner), pos_(pos) {}
    const PathIndex* owner_ = nullptr;
    std::size_t pos_ = 0;
  };
  using iterator = const_iterator;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Room for `count` entries without growing the table (the keys' buffer still grows).
  void reserve(std::size_t count);
  // Adds the entry unless the path is there already; the entry and whether it was added.
  std::pair<const_iterator, bool> emplace(std::string_view path, std::uint64_t value);
  // Also room for `key_bytes` bytes of keys.
  void reserve(std::size_t count, std::size_t key_bytes);
  // Adds the entry or gives the present one the value (its key keeps its first spelling).
  std::pair<const_iterator, bool> insert_or_assign(std::string_view path, std::uint64_t value);
  // The same with `hash` == path_hash(path) worked out by the caller: a large index read in one
  // go hashes its keys ahead and fetches their slots ahead (prefetch) instead of waiting on each.
  std::pair<const_iterator, bool> insert_or_assign_hashed(std::string_view path, std::size_t hash,
                                                          std::uint64_t value);
  // Filling an empty index from several threads at once with entries known ahead, none two the
  // same path: the result is the one inserting them in their order gives. size_distinct makes
  // room for `count` entries whose keys take `key_bytes`; then place_distinct, called at once
  // for parts that cover [0, count) without overlap, puts entry i (its path_hash given) as the
  // i-th, its key at `key_offset` (the lengths of the keys before it, summed). A part that meets
  // a path already placed returns false: the index must then be cleared and filled the other
  // way. False from size_distinct when the index is not empty or cannot hold that much.
  bool size_distinct(std::size_t count, std::size_t key_bytes);
  bool place_distinct(std::size_t i, std::string_view path, std::size_t hash, std::uint64_t value,
                      std::size_t key_offset);
  void clear();
  // Starts loading the slot where a path of this hash is looked up first (a hint only).
  void prefetch(std::size_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(slots_.data() + (hash & (slots_.size() - 1)), 1);
  }
  const_iterator find(std::string_view path) const;
  bool contains(std::string_view path) const { return find(path) != end(); }
  // Throws std::out_of_range for a path that is not there.
  std::uint64_t at(std::string_view path) const;

  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, entries_.size()}; }

 private:
  value_type entry_at(std::size_t pos) const {
    const Entry& e = entries_[pos];
    return {std::string_view(keys_).substr(e.offset, e.length), e.value};
  }
  // The slot holding the path, else the free slot where it would go.
  std::size_t probe(std::string_view path, std::size_t hash) const;
  void grow_table(std::size_t min_slots);
  std::pair<const_iterator, bool> insert(std::string_view path, std::size_t hash,
                                         std::uint64_t value, bool assign);

  std::string keys_;
  std::vector<Entry> entries_;
  std::vector<Slot> slots_;  // a power of two in size, at most half of it used
};

// Same size and every member of one is in the other (as paths).
bool path_sets_equal(const PathSet& a, const PathSet& b);

}  // namespace qm2::vcs
