#include "qm2-vcs/snapshot_codec.hpp"

#include <facilities/runtime/parallel_map.hpp>
#include <facilities/runtime/prefault.hpp>
#include <facilities/text/utf8_lossy.hpp>

#include <algorithm>
#include <atomic>
#include <span>

namespace qm2::vcs {

namespace {

using Error = RecordDecodeError;
using Result = std::expected<void, std::string>;

constexpr std::size_t kReserveLimit = std::size_t{1} << 20;

std::unexpected<Error> not_utf8() {
  return std::unexpected(Error{Error::Kind::InvalidUtf8, "text is not valid UTF-8"});
}
std::unexpected<Error> end_of_input() {
  return std::unexpected(Error{Error::Kind::UnexpectedEnd, "unexpected end of input"});
}
std::unexpected<Error> missing_field(std::size_t read, std::string_view record,
                                     std::size_t fields) {
  return std::unexpected(
      Error{Error::Kind::InvalidValue, "invalid length " + std::to_string(read) +
                                           ", expected struct " + std::string(record) + " with " +
                                           std::to_string(fields) + " elements"});
}

template <class T, class F>
void opt_num(SnapshotSink& s, const std::optional<T>& v, F&& put) {
  s.boolean(v.has_value());
  if (v) put(*v);
}

}  // namespace

void SnapshotSink::u8(std::uint8_t v) {
  ++size_;
  if (out_) out_->push_back(static_cast<char>(v));
}
void SnapshotSink::u32(std::uint32_t v) {
  size_ += 4;
  if (out_)
    for (int i = 0; i < 4; ++i) out_->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void SnapshotSink::u64(std::uint64_t v) {
  size_ += 8;
  if (out_)
    for (int i = 0; i < 8; ++i) out_->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
std::expected<void, std::string> SnapshotSink::opt_text(const std::optional<std::string>& v,
                                                        std::string_view what) {
  boolean(v.has_value());
  if (v) return text(*v, what);
  return {};
}

void SnapshotSink::bytes(std::string_view raw) {
  size_ += raw.size();
  if (out_) out_->append(raw);
}

std::expected<void, std::string> SnapshotSink::texts(const std::vector<std::string>& v) {
  u64(v.size());
  for (const auto& t : v) QM_SNAPSHOT_TRY(text(t));
  return {};
}

std::expected<void, std::string> SnapshotSink::text(std::string_view v, std::string_view what) {
  if (!facilities::text::is_valid_utf8(v))
    return std::unexpected(std::string(what) + " contains invalid UTF-8 characters");
  u64(v.size());
  size_ += v.size();
  if (out_) out_->append(v);
  return {};
}

Result write_record(SnapshotSink& s, const ChildStatusCount& v) {
  s.u32(static_cast<std::uint32_t>(v.status));
  s.u32(v.count);
  return {};
}

Result write_record(SnapshotSink& s, const TreeNode& v) {
  QM_SNAPSHOT_TRY(s.text(v.name, "path"));  // the last part of its path
  QM_SNAPSHOT_TRY(s.path(v.path));
  s.u32(static_cast<std::uint32_t>(v.kind));
  s.u64(v.children.size());
  for (std::uint64_t c : v.children) s.u64(c);
  opt_num(s, v.size, [&](std::uint64_t n) { s.u64(n); });
  opt_num(s, v.mtime, [&](std::int64_t n) { s.i64(n); });
  s.u32(static_cast<std::uint32_t>(v.status));
  s.boolean(v.is_binary);
  s.boolean(v.is_lfs);
  QM_SNAPSHOT_TRY(s.opt_text(v.blob_id));
  QM_SNAPSHOT_TRY(s.opt_text(v.thumbnail_key));
  QM_SNAPSHOT_TRY(s.opt_text(v.absolute_path, "path"));
  QM_SNAPSHOT_TRY(s.opt_text(v.display_name));
  QM_SNAPSHOT_TRY(s.opt_text(v.object_class));
  s.boolean(v.has_subfolders);
  s.boolean(v.is_sparse);
  s.boolean(v.is_partial);
  s.u64(v.child_status_counts.size());
  for (const auto& c : v.child_status_counts) QM_SNAPSHOT_TRY(write_record(s, c));
  s.boolean(v.is_staged);
  return {};
}

Result write_record(SnapshotSink& s, const ArenaTree& v) {
  s.u64(v.nodes.size());
  for (const auto& n : v.nodes) QM_SNAPSHOT_TRY(write_record(s, n));
  s.u64(v.path_index.size());
  for (const auto& [path, index] : v.path_index) {
    QM_SNAPSHOT_TRY(s.path(path));
    s.u64(index);
  }
  s.u64(v.root);
  return {};
}

Result write_record(SnapshotSink& s, const LaneSets& v) {
  QM_SNAPSHOT_TRY(s.opt_text(v.branch_id));
  QM_SNAPSHOT_TRY(s.opt_text(v.parent_id));
  s.u32(v.pending_count);
  s.u64(v.branch_names.size());
  for (const auto& [k, val] : v.branch_names) {
    QM_SNAPSHOT_TRY(s.text(k));
    QM_SNAPSHOT_TRY(s.text(val));
  }
  QM_SNAPSHOT_TRY(s.texts(v.branch_only));
  QM_SNAPSHOT_TRY(s.texts(v.parent_only));
  QM_SNAPSHOT_TRY(s.text(v.parent_ref));
  s.boolean(v.truncated);
  QM_SNAPSHOT_TRY(s.texts(v.parent_merged));
  QM_SNAPSHOT_TRY(s.opt_text(v.parent_walk_base));
  s.boolean(v.behind_only);
  return {};
}

Result write_record(SnapshotSink& s, const SparseState& v) {
  s.u32(static_cast<std::uint32_t>(v.mode));
  return s.texts(v.patterns);
}

Result write_record(SnapshotSink& s, const RepoInfo& v) {
  QM_SNAPSHOT_TRY(s.opt_text(v.branch));
  QM_SNAPSHOT_TRY(s.opt_text(v.remote_url));
  s.boolean(v.has_remote);
  s.boolean(v.is_detached);
  s.boolean(v.is_unborn);
  s.boolean(v.is_merging);
  s.boolean(v.is_rebasing);
  s.boolean(v.has_conflicts);
  s.u32(v.reserved);
  return {};
}

Result write_record(SnapshotSink& s, const ChangesRecord& v) {
  QM_SNAPSHOT_TRY(write_record(s, v.tree));
  QM_SNAPSHOT_TRY(s.opt_text(v.branch));
  s.boolean(v.is_detached);
  s.boolean(v.is_merging);
  s.boolean(v.is_rebasing);
  return {};
}

Result write_path_list(SnapshotSink& s, const std::vector<std::string>& paths) {
  s.u64(paths.size());
  for (const auto& p : paths) QM_SNAPSHOT_TRY(s.path(p));
  return {};
}

std::unexpected<Error> SnapshotReader::ended() { return end_of_input(); }
std::unexpected<Error> SnapshotReader::bad_flag(Error::Kind kind, std::uint8_t b) {
  return std::unexpected(Error{
      kind, (kind == Error::Kind::InvalidBool ? "invalid bool value " : "invalid option tag ") +
                std::to_string(b)});
}
std::expected<std::string_view, Error> SnapshotReader::text_view() {
  QM_SNAPSHOT_READ(n, u64());
  if (in_.size() < n) return end_of_input();
  const std::string_view v = in_.substr(0, static_cast<std::size_t>(n));
  if (!facilities::text::is_valid_utf8(v)) return not_utf8();
  in_.remove_prefix(static_cast<std::size_t>(n));
  return v;
}
std::expected<std::string, Error> SnapshotReader::text() {
  QM_SNAPSHOT_READ(v, text_view());
  return std::string(v);
}
std::expected<std::optional<std::string>, Error> SnapshotReader::opt_text() {
  QM_SNAPSHOT_READ(present, tag());
  if (!present) return std::optional<std::string>();
  QM_SNAPSHOT_READ(t, text());
  return std::optional<std::string>(std::move(t));
}
std::expected<std::vector<std::string>, Error> SnapshotReader::texts() {
  QM_SNAPSHOT_READ(n, count());
  std::vector<std::string> out;
  out.reserve(reserve_for(n, sizeof(std::string)));
  for (std::uint64_t i = 0; i < n; ++i) {
    QM_SNAPSHOT_READ(t, text());
    out.push_back(std::move(t));
  }
  return out;
}
std::expected<std::uint32_t, Error> SnapshotReader::variant(std::uint32_t cases) {
  QM_SNAPSHOT_READ(v, u32());
  if (v >= cases)
    return std::unexpected(Error{Error::Kind::InvalidValue,
                                 "invalid variant index " + std::to_string(v) +
                                     ", expected one of " + std::to_string(cases) + " cases"});
  return v;
}
std::expected<std::uint64_t, Error> SnapshotReader::count() {
  // Every element takes at least one byte, so a larger count is damage: refused before
  // anything is reserved for it.
  QM_SNAPSHOT_READ(n, u64());
  if (n > in_.size())
    return std::unexpected(
        Error{Error::Kind::UnexpectedEnd, "count " + std::to_string(n) + " exceeds the " +
                                              std::to_string(in_.size()) + " bytes left"});
  return n;
}
std::size_t SnapshotReader::reserve_within(std::uint64_t count, std::size_t min_encoded) const {
  const std::uint64_t fits = in_.size() / (min_encoded == 0 ? 1 : min_encoded);
  return static_cast<std::size_t>(count < fits ? count : fits);
}
std::size_t SnapshotReader::reserve_for(std::uint64_t count, std::size_t element_size) {
  const std::uint64_t cap = kReserveLimit / (element_size == 0 ? 1 : element_size);
  return static_cast<std::size_t>(count < cap ? count : cap);
}

std::expected<ChildStatusCount, Error> read_child_status_count(SnapshotReader& r) {
  ChildStatusCount c;
  QM_SNAPSHOT_READ(status, r.variant(kTreeFileStatusCount));
  QM_SNAPSHOT_READ(count, r.u32());
  c.status = static_cast<TreeFileStatus>(status);
  c.count = count;
  return c;
}

namespace {

// The fewest bytes a stored node of fourteen fields takes: two empty texts, the kind, an empty
// children list, two absent numbers, the status, two booleans and five absent texts.
constexpr std::size_t kMinNodeBytes = 8 + 8 + 4 + 8 + 1 + 1 + 4 + 1 + 1 + 5;
// A path index entry: an empty path and its node.
constexpr std::size_t kMinIndexEntryBytes = 8 + 8;

std::expected<void, Error> read_text_into(SnapshotReader& r, std::string& out) {
  QM_SNAPSHOT_READ(v, r.text_view());
  out.assign(v);
  return {};
}

std::expected<void, Error> read_opt_text_into(SnapshotReader& r, std::optional<std::string>& out) {
  QM_SNAPSHOT_READ(present, r.tag());
  if (!present) return {};
  QM_SNAPSHOT_READ(v, r.text_view());
  out.emplace(v);
  return {};
}

// Fills a default node in place: a tree's nodes are read straight into its list, each string
// built once from the input.
std::expected<void, Error> read_tree_node_into(SnapshotReader& r, TreeNode& n, std::size_t fields) {
  if (fields < 14) return missing_field(fields, "TreeNode", 19);
  QM_SNAPSHOT_TRY(read_text_into(r, n.name));
  QM_SNAPSHOT_TRY(read_text_into(r, n.path));
  {
    QM_SNAPSHOT_READ(v, r.variant(kGitEntryKindCount));
    n.kind = static_cast<GitEntryKind>(v);
  }
  {
    QM_SNAPSHOT_READ(count, r.count());
    n.children.reserve(SnapshotReader::reserve_for(count, sizeof(std::uint64_t)));
    for (std::uint64_t i = 0; i < count; ++i) {
      QM_SNAPSHOT_READ(c, r.u64());
      n.children.push_back(c);
    }
  }
  {
    QM_SNAPSHOT_READ(present, r.tag());
    if (present) {
      QM_SNAPSHOT_READ(v, r.u64());
      n.size = v;
    }
  }
  {
    QM_SNAPSHOT_READ(present, r.tag());
    if (present) {
      QM_SNAPSHOT_READ(v, r.i64());
      n.mtime = v;
    }
  }
  {
    QM_SNAPSHOT_READ(v, r.variant(kTreeFileStatusCount));
    n.status = static_cast<TreeFileStatus>(v);
  }
  {
    QM_SNAPSHOT_READ(v, r.boolean());
    n.is_binary = v;
  }
  {
    QM_SNAPSHOT_READ(v, r.boolean());
    n.is_lfs = v;
  }
  for (auto* field :
       {&n.blob_id, &n.thumbnail_key, &n.absolute_path, &n.display_name, &n.object_class})
    QM_SNAPSHOT_TRY(read_opt_text_into(r, *field));
  if (fields > 14) {
    QM_SNAPSHOT_READ(v, r.boolean());
    n.has_subfolders = v;
  }
  if (fields > 15) {
    QM_SNAPSHOT_READ(v, r.boolean());
    n.is_sparse = v;
  }
  if (fields > 16) {
    QM_SNAPSHOT_READ(v, r.boolean());
    n.is_partial = v;
  }
  if (fields > 17) {
    QM_SNAPSHOT_READ(count, r.count());
    n.child_status_counts.reserve(SnapshotReader::reserve_for(count, sizeof(ChildStatusCount)));
    for (std::uint64_t i = 0; i < count; ++i) {
      QM_SNAPSHOT_READ(c, read_child_status_count(r));
      n.child_status_counts.push_back(c);
    }
  }
  if (fields > 18) {
    QM_SNAPSHOT_READ(v, r.boolean());
    n.is_staged = v;
  }
  return {};
}

}  // namespace

std::expected<TreeNode, Error> read_tree_node(SnapshotReader& r, std::size_t fields) {
  TreeNode n;
  QM_SNAPSHOT_TRY(read_tree_node_into(r, n, fields));
  return n;
}

namespace {

// A large tree is decoded by several threads: one pass over the record's lengths and option
// tags finds where every run of nodes starts, then the runs are decoded at once, and the path
// index is filled beside them. The pass checks only what it needs to step over a record; the
// decoders check the rest as before.
constexpr std::size_t kNodesPerRun = 1024;
constexpr std::size_t kDecodeWorkers = 8;
constexpr std::size_t kPrefaultPiece = std::size_t{4} << 20;
// The index keys are checked and hashed in this many parts at once.
constexpr std::size_t kKeyParts = 8;

// Steps over the stored form. Each step fails where the bytes cannot hold its field.
class RecordScan {
 public:
  explicit RecordScan(std::string_view in) : at_(in.data()), end_(in.data() + in.size()) {}

  std::size_t offset(std::string_view in) const {
    return static_cast<std::size_t>(at_ - in.data());
  }
  bool fixed(std::size_t n) {
    if (left() < n) return false;
    at_ += n;
    return true;
  }
  bool u64(std::uint64_t& v) {
    if (left() < 8) return false;
    std::memcpy(&v, at_, 8);
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    at_ += 8;
    return true;
  }
  bool text() {
    std::uint64_t n = 0;
    return u64(n) && fixed_u64(n);
  }
  bool text(std::string_view& v) {
    std::uint64_t n = 0;
    if (!u64(n) || left() < n) return false;
    v = std::string_view(at_, static_cast<std::size_t>(n));
    at_ += n;
    return true;
  }
  // A list of `count` fixed-size elements.
  bool list(std::size_t element) {
    std::uint64_t n = 0;
    return u64(n) && n <= left() / element && fixed_u64(n * element);
  }
  bool tag(bool& present) {
    if (at_ == end_ || static_cast<std::uint8_t>(*at_) > 1) return false;
    present = *at_ == 1;
    ++at_;
    return true;
  }
  bool opt_fixed(std::size_t n) {
    bool present = false;
    return tag(present) && (!present || fixed(n));
  }
  bool opt_text() {
    bool present = false;
    return tag(present) && (!present || text());
  }
  // A node of all nineteen fields, as read_tree_node_into reads it; its children are added to
  // `children`.
  bool tree_node(std::vector<std::uint64_t>& children) {
    std::uint64_t n = 0;
    if (!text() || !text() || !fixed(4) || !u64(n) || n > left() / 8) return false;
    for (std::uint64_t i = 0; i < n; ++i) {
      std::uint64_t c = 0;
      u64(c);
      children.push_back(c);
    }
    if (!opt_fixed(8) || !opt_fixed(8) || !fixed(4 + 1 + 1)) return false;
    for (int i = 0; i < 5; ++i)
      if (!opt_text()) return false;
    return fixed(1 + 1 + 1) && list(8) && fixed(1);
  }

 private:
  std::size_t left() const { return static_cast<std::size_t>(end_ - at_); }
  bool fixed_u64(std::uint64_t n) { return n <= left() && fixed(static_cast<std::size_t>(n)); }

  const char* at_;
  const char* end_;
};

struct IndexEntry {
  std::string_view path;
  std::uint64_t node;
};

// Where a stored tree's parts lie in the rest of the input, when the whole record can be
// stepped over: the offset of every run of nodes (and the end of the last), every node's
// children (node i's from children[first_child[i]] to children[first_child[i + 1]]), the index
// entries and the root.
struct TreeLayout {
  std::vector<std::size_t> runs;
  std::vector<std::uint64_t> children;
  std::vector<std::size_t> first_child;
  std::vector<IndexEntry> entries;
  std::vector<std::size_t> hashes;  // each entry's path_hash, worked out beside the decoding
  std::size_t key_bytes = 0;
  std::uint64_t root = 0;
  std::size_t end = 0;
};

// Room for a tree of `count` nodes and as many index entries, taken before the threads start:
// an allocation among them waits on the others' page mapping.
void reserve_layout(TreeLayout& layout, std::size_t count) {
  layout.runs.reserve(count / kNodesPerRun + 2);
  layout.first_child.reserve(count + 1);
  layout.children.reserve(count);
  layout.entries.reserve(count);
  layout.hashes.reserve(count);
}

// Fills the reserved layout; false when the record cannot be stepped over.
bool scan_tree(std::string_view in, std::uint64_t count, TreeLayout& layout) {
  RecordScan scan(in);
  for (std::uint64_t i = 0; i < count; ++i) {
    if (i % kNodesPerRun == 0) layout.runs.push_back(scan.offset(in));
    layout.first_child.push_back(layout.children.size());
    if (!scan.tree_node(layout.children)) return false;
  }
  layout.runs.push_back(scan.offset(in));
  layout.first_child.push_back(layout.children.size());
  std::uint64_t entries = 0;
  if (!scan.u64(entries) || entries > (in.size() - scan.offset(in)) / kMinIndexEntryBytes)
    return false;
  layout.entries.resize(static_cast<std::size_t>(entries));
  layout.hashes.resize(layout.entries.size());
  for (IndexEntry& e : layout.entries) {
    if (!scan.text(e.path) || !scan.u64(e.node)) return false;
    layout.key_bytes += e.path.size();
  }
  if (!scan.u64(layout.root)) return false;
  layout.end = scan.offset(in);
  return true;
}

// Checks and hashes the index entries [from, to); the bytes of their keys, or none when one of
// them is not UTF-8.
std::optional<std::size_t> hash_index_keys(TreeLayout& layout, std::size_t from, std::size_t to) {
  std::size_t bytes = 0;
  for (std::size_t i = from; i < to; ++i) {
    if (!facilities::text::is_valid_utf8(layout.entries[i].path)) return std::nullopt;
    layout.hashes[i] = path_hash(layout.entries[i].path);
    bytes += layout.entries[i].path.size();
  }
  return bytes;
}

// Fills the index from the scanned and hashed entries on one thread, as the one-thread decoder
// does (the last of equal paths wins), the table's slots fetched ahead of their probes. Whether
// an entry named a node at or past `nodes`.
bool fill_path_index(PathIndex& index, const TreeLayout& layout, std::size_t nodes) {
  const auto& entries = layout.entries;
  index.reserve(entries.size(), layout.key_bytes);
  constexpr std::size_t kAhead = 32;
  bool out_of_range = false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i + kAhead < entries.size()) index.prefetch(layout.hashes[i + kAhead]);
    out_of_range |= entries[i].node >= nodes;
    index.insert_or_assign_hashed(entries[i].path, layout.hashes[i], entries[i].node);
  }
  return out_of_range;
}

// A flag that is raised once and waited for.
class Gate {
 public:
  void open() {
    open_.store(true, std::memory_order_release);
    open_.notify_all();
  }
  void wait() const { open_.wait(false, std::memory_order_acquire); }

 private:
  std::atomic<bool> open_{false};
};

struct LargeTreeRead {
  bool out_of_range = false;  // an index entry names a node past the list
  bool one_tree = false;      // the children lists form one tree from the root
};

// The tree's nodes and index decoded by several threads; nullopt when the record cannot be
// stepped over (the one-thread decoder then finds and names the fault). The items are taken
// in rising order: 0 steps over the record; the next ones map in the node list's pages, then
// one fills the list with empty nodes (a fault per page of a list of tens of MB took longer
// than decoding its nodes); one works out the parents; then the index keys are checked and
// hashed in parts, one item sizes the index and as many fill it in parts; the last ones decode
// a run of nodes each. An item waits only for items taken before it, which are running.
std::optional<std::expected<LargeTreeRead, Error>> read_large_tree(SnapshotReader& r, ArenaTree& t,
                                                                   std::uint64_t count) {
  const std::string_view in = r.rest();
  // Fewer bytes than that many nodes take: the one-thread decoder names where they end.
  if (r.reserve_within(count, kMinNodeBytes) < count) return std::nullopt;
  const auto nodes = static_cast<std::size_t>(count);
  t.nodes.reserve(nodes);
  const std::size_t list_bytes = nodes * sizeof(TreeNode);
  const std::size_t pieces = std::max<std::size_t>(1, list_bytes / kPrefaultPiece);
  const std::size_t runs = (nodes + kNodesPerRun - 1) / kNodesPerRun;

  std::optional<TreeLayout> layout(std::in_place);
  reserve_layout(*layout, nodes);
  std::optional<std::vector<std::optional<std::uint64_t>>> parents;
  Gate scanned, listed, hashed, parented;
  std::atomic<std::size_t> keys_hashed{0};
  std::atomic<bool> keys_utf8{true};
  std::vector<std::size_t> part_key_bytes(kKeyParts, 0);
  Gate sized;
  bool distinct = false;
  std::atomic<bool> placed_out_of_range{false}, repeated{false};
  // A run's error, or that it ended elsewhere than the pass said (a fault of this decoder: the
  // one-thread one is asked then). The input of a run goes from its start to the end, so a
  // count's check sees the bytes left as the one-thread decoder does.
  std::vector<std::optional<Error>> run_errors(runs);
  std::vector<char> run_misread(runs, 0);
  const std::size_t list_item = 1 + pieces, parents_item = list_item + 1;
  const std::size_t first_key_item = parents_item + 1, index_item = first_key_item + kKeyParts;
  const std::size_t first_run_item = index_item + 1 + kKeyParts;
  facilities::runtime::parallel_for(
      first_run_item + runs,
      [&](std::size_t item) {
        if (item == 0) {
          if (!scan_tree(in, count, *layout)) layout.reset();
          scanned.open();
        } else if (item < list_item) {
          const std::size_t from = (item - 1) * list_bytes / pieces;
          const std::size_t to = item * list_bytes / pieces;
          facilities::runtime::prefault_for_writing(reinterpret_cast<char*>(t.nodes.data()) + from,
                                                    to - from);
        } else if (item == list_item) {
          t.nodes.resize(nodes);
          listed.open();
        } else if (item == parents_item) {
          scanned.wait();
          if (layout)
            parents = parents_from_children(nodes, layout->root, [&](std::size_t i) {
              return std::span<const std::uint64_t>(layout->children)
                  .subspan(layout->first_child[i],
                           layout->first_child[i + 1] - layout->first_child[i]);
            });
          parented.open();
        } else if (item < index_item) {
          scanned.wait();
          if (!layout) return;
          const std::size_t part = item - first_key_item, keys = layout->entries.size();
          auto bytes =
              hash_index_keys(*layout, part * keys / kKeyParts, (part + 1) * keys / kKeyParts);
          if (!bytes) keys_utf8 = false;
          part_key_bytes[part] = bytes.value_or(0);
          if (keys_hashed.fetch_add(1) + 1 == kKeyParts) hashed.open();
        } else if (item == index_item) {
          // The table for one entry a node, made while the pass runs.
          t.path_index.reserve(nodes);
          scanned.wait();
          if (layout) {
            hashed.wait();
            distinct =
                keys_utf8 && t.path_index.size_distinct(layout->entries.size(), layout->key_bytes);
          }
          sized.open();
        } else if (item < first_run_item) {
          // The index filled in parts at once while no two entries name one path (a stored
          // index never repeats one; a damaged one is filled again on one thread below).
          sized.wait();
          if (!distinct) return;
          const std::size_t part = item - index_item - 1, keys = layout->entries.size();
          std::size_t offset = 0;
          for (std::size_t p = 0; p < part; ++p) offset += part_key_bytes[p];
          for (std::size_t i = part * keys / kKeyParts; i < (part + 1) * keys / kKeyParts; ++i) {
            const IndexEntry& e = layout->entries[i];
            if (e.node >= nodes) placed_out_of_range = true;
            if (!t.path_index.place_distinct(i, e.path, layout->hashes[i], e.node, offset)) {
              repeated = true;
              return;
            }
            offset += e.path.size();
          }
        } else {
          scanned.wait();
          listed.wait();
          if (!layout) return;
          const std::size_t run = item - first_run_item;
          SnapshotReader part(in.substr(layout->runs[run]));
          const std::size_t last = std::min(nodes, (run + 1) * kNodesPerRun);
          for (std::size_t i = run * kNodesPerRun; i < last; ++i) {
            if (auto read = read_tree_node_into(part, t.nodes[i], 19); !read) {
              run_errors[run] = std::move(read.error());
              return;
            }
          }
          // Set once the run is in: the parents are worked out while it is decoded.
          parented.wait();
          if (parents)
            for (std::size_t i = run * kNodesPerRun; i < last; ++i)
              t.nodes[i].parent = (*parents)[i];
          run_misread[run] = part.remaining() != in.size() - layout->runs[run + 1];
        }
      },
      kDecodeWorkers, facilities::runtime::default_pool());
  if (!layout) return std::nullopt;
  for (std::size_t run = 0; run < runs; ++run) {
    if (run_errors[run]) return std::unexpected(std::move(*run_errors[run]));
    if (run_misread[run]) return std::nullopt;
  }
  if (!keys_utf8) return not_utf8();
  bool out_of_range = placed_out_of_range;
  if (!distinct || repeated) {
    t.path_index.clear();
    out_of_range = fill_path_index(t.path_index, *layout, nodes);
  }
  t.root = layout->root;
  r.skip(layout->end);
  return LargeTreeRead{out_of_range, parents.has_value()};
}

}  // namespace

std::expected<ArenaTree, Error> read_arena_tree(SnapshotReader& r) {
  ArenaTree t;
  QM_SNAPSHOT_READ(count, r.count());
  std::optional<std::expected<LargeTreeRead, Error>> large;
  if (count >= 2 * kNodesPerRun) large = read_large_tree(r, t, count);
  if (large && !*large) return std::unexpected(std::move(large->error()));
  bool out_of_range = false;
  if (large) {
    out_of_range = (*large)->out_of_range;
  } else {
    t = ArenaTree();
    // Reserved in full (bounded by the bytes left): a large tree otherwise moves its nodes
    // through one reallocation after another.
    t.nodes.reserve(r.reserve_within(count, kMinNodeBytes));
    for (std::uint64_t i = 0; i < count; ++i)
      QM_SNAPSHOT_TRY(read_tree_node_into(r, t.nodes.emplace_back(), 19));
    QM_SNAPSHOT_READ(entries, r.count());
    t.path_index.reserve(r.reserve_within(entries, kMinIndexEntryBytes));
    for (std::uint64_t i = 0; i < entries; ++i) {
      QM_SNAPSHOT_READ(path, r.text_view());
      QM_SNAPSHOT_READ(index, r.u64());
      out_of_range |= index >= t.nodes.size();
      t.path_index.insert_or_assign(path, index);  // the last one wins
    }
    QM_SNAPSHOT_READ(root, r.u64());
    t.root = root;
  }
  // Only the entries that stayed count: a bad index a later duplicate replaced is gone.
  if (out_of_range)
    for (const auto& [path, index] : t.path_index)
      if (index >= t.nodes.size())
        return std::unexpected(
            Error{Error::Kind::InvalidValue, "tree path index names node " + std::to_string(index) +
                                                 " of " + std::to_string(t.nodes.size())});
  // The large reader has set the parents it worked out.
  if (large ? !(*large)->one_tree : !rebuild_parents(t))
    return std::unexpected(
        Error{Error::Kind::InvalidValue, "tree children do not form one tree from its root"});
  return t;
}

std::expected<LaneSets, Error> read_lane_sets(SnapshotReader& r) {
  LaneSets l;
  {
    QM_SNAPSHOT_READ(v, r.opt_text());
    l.branch_id = std::move(v);
  }
  {
    QM_SNAPSHOT_READ(v, r.opt_text());
    l.parent_id = std::move(v);
  }
  {
    QM_SNAPSHOT_READ(v, r.u32());
    l.pending_count = v;
  }
  {
    QM_SNAPSHOT_READ(n, r.count());
    for (std::uint64_t i = 0; i < n; ++i) {
      QM_SNAPSHOT_READ(k, r.text());
      QM_SNAPSHOT_READ(v, r.text());
      l.branch_names.insert_or_assign(std::move(k), std::move(v));
    }
  }
  {
    QM_SNAPSHOT_READ(v, r.texts());
    l.branch_only = std::move(v);
  }
  {
    QM_SNAPSHOT_READ(v, r.texts());
    l.parent_only = std::move(v);
  }
  {
    QM_SNAPSHOT_READ(v, r.text());
    l.parent_ref = std::move(v);
  }
  {
    QM_SNAPSHOT_READ(v, r.boolean());
    l.truncated = v;
  }
  {
    QM_SNAPSHOT_READ(v, r.texts());
    l.parent_merged = std::move(v);
  }
  {
    QM_SNAPSHOT_READ(v, r.opt_text());
    l.parent_walk_base = std::move(v);
  }
  {
    QM_SNAPSHOT_READ(v, r.boolean());
    l.behind_only = v;
  }
  return l;
}

std::expected<SparseState, Error> read_sparse_state(SnapshotReader& r) {
  SparseState s;
  QM_SNAPSHOT_READ(mode, r.variant(kSparseModeCount));
  QM_SNAPSHOT_READ(patterns, r.texts());
  s.mode = static_cast<SparseMode>(mode);
  s.patterns = std::move(patterns);
  return s;
}

std::expected<RepoInfo, Error> read_repo_info(SnapshotReader& r) {
  RepoInfo i;
  {
    QM_SNAPSHOT_READ(v, r.opt_text());
    i.branch = std::move(v);
  }
  {
    QM_SNAPSHOT_READ(v, r.opt_text());
    i.remote_url = std::move(v);
  }
  for (bool* flag : {&i.has_remote, &i.is_detached, &i.is_unborn, &i.is_merging, &i.is_rebasing,
                     &i.has_conflicts}) {
    QM_SNAPSHOT_READ(v, r.boolean());
    *flag = v;
  }
  QM_SNAPSHOT_READ(reserved, r.variant(3));
  i.reserved = reserved;
  return i;
}

std::expected<ChangesRecord, Error> read_changes_record(SnapshotReader& r) {
  ChangesRecord c;
  {
    QM_SNAPSHOT_READ(v, read_arena_tree(r));
    c.tree = std::move(v);
  }
  {
    QM_SNAPSHOT_READ(v, r.opt_text());
    c.branch = std::move(v);
  }
  for (bool* flag : {&c.is_detached, &c.is_merging, &c.is_rebasing}) {
    QM_SNAPSHOT_READ(v, r.boolean());
    *flag = v;
  }
  // Not stored, but the browser's folder queries lay changes only over the folders named here:
  // without them a record read back would hide every change until the next refresh.
  c.changed_folders = folders_with_files(c.tree.nodes);
  return c;
}

std::expected<std::vector<std::string>, Error> read_path_list(SnapshotReader& r) {
  return r.texts();
}

}  // namespace qm2::vcs
