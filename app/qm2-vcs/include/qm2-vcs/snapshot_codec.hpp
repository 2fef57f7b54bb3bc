#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm2-vcs/arena_tree.hpp"
#include "qm2-vcs/result_records.hpp"
#include "qm2-vcs/service_records.hpp"
#include "qm2-vcs/sparse_match.hpp"

// The record writers and readers pass a failed step on at once: QM_SNAPSHOT_TRY(expr) returns
// the error of a failed `std::expected<void, ...>`; QM_SNAPSHOT_READ(var, expr) declares `var`
// as the value of `expr` or returns its error.
#define QM_SNAPSHOT_TRY(expr)                                      \
  do {                                                             \
    if (auto r_ = (expr); !r_) return std::unexpected(r_.error()); \
  } while (false)
#define QM_SNAPSHOT_READ(var, expr)                      \
  auto var##_r = (expr);                                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)

namespace qm2::vcs {

// The compact binary form of the service records in a saved project snapshot: no names, no
// alignment; little-endian fixed-width integers, one-byte booleans and option tags (0/1), u64
// length-prefixed UTF-8 texts and paths, u64 counted lists and maps, enumerations as their u32
// position, records as their fields in order.

// Where a writer puts its bytes: counts only (the size pass), or appends to a buffer.
class SnapshotSink {
 public:
  // Counts without writing.
  SnapshotSink() = default;
  explicit SnapshotSink(std::string& out) : out_(&out) {}

  void u8(std::uint8_t v);
  void boolean(bool v) { u8(v ? 1 : 0); }
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
  // A text or path: fails with "<what> contains invalid UTF-8 characters" when not UTF-8.
  std::expected<void, std::string> text(std::string_view v, std::string_view what = "text");
  std::expected<void, std::string> path(std::string_view v) { return text(v, "path"); }
  // A 0/1 tag, then the text when present.
  std::expected<void, std::string> opt_text(const std::optional<std::string>& v,
                                            std::string_view what = "text");
  // A u64 count, then each text.
  std::expected<void, std::string> texts(const std::vector<std::string>& v);
  // Bytes another encoder of the same form made (the branch and pull-preview records).
  void bytes(std::string_view raw);

  std::size_t size() const { return size_; }

 private:
  std::string* out_ = nullptr;
  std::size_t size_ = 0;
};

std::expected<void, std::string> write_record(SnapshotSink& sink, const ChildStatusCount& v);
std::expected<void, std::string> write_record(SnapshotSink& sink, const TreeNode& v);
std::expected<void, std::string> write_record(SnapshotSink& sink, const ArenaTree& v);
std::expected<void, std::string> write_record(SnapshotSink& sink, const LaneSets& v);
std::expected<void, std::string> write_record(SnapshotSink& sink, const SparseState& v);
std::expected<void, std::string> write_record(SnapshotSink& sink, const RepoInfo& v);
// The tree, the branch, then is_detached, is_merging, is_rebasing.
std::expected<void, std::string> write_record(SnapshotSink& sink, const ChangesRecord& v);
// A u64 count, then each path.
std::expected<void, std::string> write_path_list(SnapshotSink& sink,
                                                 const std::vector<std::string>& paths);

// The exact byte count of a record's encoding, or the writer's error.
template <class T>
std::expected<std::size_t, std::string> encoded_size(const T& v) {
  SnapshotSink counter;
  if (auto r = write_record(counter, v); !r) return std::unexpected(r.error());
  return counter.size();
}
// The encoding in a buffer allocated once at its exact size.
template <class T>
std::expected<std::string, std::string> encode_record(const T& v) {
  auto size = encoded_size(v);
  if (!size) return std::unexpected(size.error());
  std::string out;
  out.reserve(*size);
  SnapshotSink sink(out);
  if (auto r = write_record(sink, v); !r) return std::unexpected(r.error());
  return out;
}

// Reads records from the front of a byte slice. A failed read leaves no partial record; the
// whole snapshot is then rejected. A count read from the input never reserves more than 1 MiB
// ahead (or, for the tree's own lists, more elements than the bytes left can encode), so a
// damaged count ends at the end of input.
class SnapshotReader {
 public:
  explicit SnapshotReader(std::string_view in) : in_(in) {}

  // The fixed-size reads are inline: a tree's nodes take a dozen each.
  std::expected<std::uint8_t, RecordDecodeError> u8() {
    if (in_.empty()) return ended();
    const auto b = static_cast<std::uint8_t>(in_[0]);
    in_.remove_prefix(1);
    return b;
  }
  std::expected<bool, RecordDecodeError> boolean() {
    return flag(RecordDecodeError::Kind::InvalidBool);
  }
  std::expected<bool, RecordDecodeError> tag() { return flag(RecordDecodeError::Kind::InvalidTag); }
  std::expected<std::uint32_t, RecordDecodeError> u32() { return little_endian<std::uint32_t>(); }
  std::expected<std::uint64_t, RecordDecodeError> u64() { return little_endian<std::uint64_t>(); }
  std::expected<std::int64_t, RecordDecodeError> i64() {
    auto v = u64();
    if (!v) return std::unexpected(std::move(v.error()));
    return static_cast<std::int64_t>(*v);
  }
  std::expected<std::string, RecordDecodeError> text();
  // The same text as a view into the input (valid while the input is).
  std::expected<std::string_view, RecordDecodeError> text_view();
  std::expected<std::optional<std::string>, RecordDecodeError> opt_text();
  std::expected<std::vector<std::string>, RecordDecodeError> texts();
  // A u32 position below `cases`.
  std::expected<std::uint32_t, RecordDecodeError> variant(std::uint32_t cases);
  // A count (at most the bytes left: every element takes one byte or more), and how many
  // elements of `element_size` bytes to reserve for it.
  std::expected<std::uint64_t, RecordDecodeError> count();
  static std::size_t reserve_for(std::uint64_t count, std::size_t element_size);
  // How many of `count` elements to reserve when each takes at least `min_encoded` bytes of
  // the input: all of them unless the bytes left cannot hold that many.
  std::size_t reserve_within(std::uint64_t count, std::size_t min_encoded) const;

  // A record read by another decoder of the same form, from the front of the rest.
  template <class T>
  std::expected<T, RecordDecodeError> record(
      std::expected<T, RecordDecodeError> (*decode)(std::string_view&)) {
    return decode(in_);
  }

  std::size_t remaining() const { return in_.size(); }
  // The bytes not read yet, and a step over the first `n` of them (at most remaining()), for a
  // decoder that splits the rest between threads.
  std::string_view rest() const { return in_; }
  void skip(std::size_t n) { in_.remove_prefix(n); }

 private:
  static std::unexpected<RecordDecodeError> ended();
  static std::unexpected<RecordDecodeError> bad_flag(RecordDecodeError::Kind kind, std::uint8_t b);
  std::expected<bool, RecordDecodeError> flag(RecordDecodeError::Kind kind) {
    if (in_.empty()) return ended();
    const auto b = static_cast<std::uint8_t>(in_[0]);
    if (b > 1) return bad_flag(kind, b);
    in_.remove_prefix(1);
    return b == 1;
  }
  template <class T>
  std::expected<T, RecordDecodeError> little_endian() {
    if (in_.size() < sizeof(T)) return ended();
    T v;
    std::memcpy(&v, in_.data(), sizeof(T));
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    in_.remove_prefix(sizeof(T));
    return v;
  }

  std::string_view in_;
};

std::expected<ChildStatusCount, RecordDecodeError> read_child_status_count(SnapshotReader& r);
// `fields` is how many of the nineteen fields the record holds (fields 15 to 19 may be
// missing and take their defaults; 1 to 14 are required).
std::expected<TreeNode, RecordDecodeError> read_tree_node(SnapshotReader& r,
                                                          std::size_t fields = 19);
// Checked after reading: every index in range, every node under one parent, no cycle; the
// parents are then rebuilt. A tree that fails the check is rejected.
std::expected<ArenaTree, RecordDecodeError> read_arena_tree(SnapshotReader& r);
std::expected<LaneSets, RecordDecodeError> read_lane_sets(SnapshotReader& r);
std::expected<SparseState, RecordDecodeError> read_sparse_state(SnapshotReader& r);
std::expected<RepoInfo, RecordDecodeError> read_repo_info(SnapshotReader& r);
// The folders holding changed files are rebuilt from the tree; the staged paths and the stopped
// operation are not stored and come back empty (the next refresh fills them).
std::expected<ChangesRecord, RecordDecodeError> read_changes_record(SnapshotReader& r);

// An optional item: a 0/1 tag, then the record when present.
template <class T, class W>
std::expected<void, std::string> write_optional(SnapshotSink& s, const std::optional<T>& v,
                                                W&& write) {
  s.boolean(v.has_value());
  if (v) return write(s, *v);
  return {};
}
template <class T, class R>
std::expected<std::optional<T>, RecordDecodeError> read_optional(SnapshotReader& r, R&& read) {
  QM_SNAPSHOT_READ(present, r.tag());
  if (!present) return std::optional<T>();
  QM_SNAPSHOT_READ(v, read(r));
  return std::optional<T>(std::move(v));
}
// A record that the result records' encode() writes (pull state, branch, commit).
template <class T>
std::expected<void, std::string> write_encoded(SnapshotSink& s, const T& v) {
  std::string one;
  encode(one, v);
  s.bytes(one);
  return {};
}
// A u64 count, then each element.
template <class T, class W>
std::expected<void, std::string> write_list(SnapshotSink& s, const std::vector<T>& v, W&& write) {
  s.u64(v.size());
  for (const auto& e : v) QM_SNAPSHOT_TRY(write(s, e));
  return {};
}
template <class T, class R>
std::expected<std::vector<T>, RecordDecodeError> read_list(SnapshotReader& r, R&& read) {
  QM_SNAPSHOT_READ(n, r.count());
  std::vector<T> out;
  out.reserve(SnapshotReader::reserve_for(n, sizeof(T)));
  for (std::uint64_t i = 0; i < n; ++i) {
    QM_SNAPSHOT_READ(e, read(r));
    out.push_back(std::move(e));
  }
  return out;
}
std::expected<std::vector<std::string>, RecordDecodeError> read_path_list(SnapshotReader& r);

}  // namespace qm2::vcs
