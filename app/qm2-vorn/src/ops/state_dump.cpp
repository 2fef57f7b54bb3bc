/*
 * Runs repository dumps and turns their node events into StateDumpEntry values. Each run goes
 * through run_dump, which hands events to a shared DumpReading while the dump is still going, then
 * asks it for the address and entries once the run has succeeded. A node's text is read by the
 * pull reader first and by a full JSON parse when that fails; both routes end in entry_of, so they
 * give the same kind of entry. The functions below differ in the arguments they send and in how
 * they judge the answer.
 */
#include "qm2-vorn/ops/state_dump.hpp"

#include <charconv>
#include <memory>
#include <mutex>

#include "facilities/text/utf8_lossy.hpp"
#include "qm2-vorn/backend/call_globals.hpp"
#include "qm2-vorn/backend/event_fields.hpp"
#include "qm2-vorn/backend/record_pull.hpp"
#include "vorn/repository_dump.hpp"

namespace qm2::vorn_backend {

namespace {

// Reads the child number out of a folder's type data, with or without a plus sign: "child +12" and
// "child 12" both give 12. Zero stands for no child, and also for a missing prefix, a number too
// large for 32 bits or trailing text, as in "child 12x".
std::uint32_t first_child_of(std::string_view type_data) {
  constexpr std::string_view kChild = "child ";
  if (!type_data.starts_with(kChild)) return 0;
  type_data.remove_prefix(kChild.size());
  if (type_data.starts_with('+')) type_data.remove_prefix(1);
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(type_data.data(), type_data.data() + type_data.size(), n);
  if (ec != std::errc{} || end != type_data.data() + type_data.size()) return 0;
  return n;
}

// The fields of a node record, as field_text and field_u64 read them from a parsed record.
struct NodeFields {
  std::string name;
  std::uint64_t id = 0, parent = 0, sibling = 0, size = 0, flags = 0;
  std::string type_data;
};

// Takes the record by value so that its name can be moved out. Trailing slashes are trimmed, so a
// folder sent as "src/" is stored as "src"; the ids are narrowed to 32 bits and the flags to 16.
StateDumpEntry entry_of(NodeFields r) {
  StateDumpEntry e;
  e.path = std::move(r.name);
  while (!e.path.empty() && e.path.back() == '/') e.path.pop_back();
  e.id = static_cast<std::uint32_t>(r.id);
  e.parent = static_cast<std::uint32_t>(r.parent);
  e.sibling = static_cast<std::uint32_t>(r.sibling);
  e.size = r.size;
  e.flags = static_cast<std::uint16_t>(r.flags);
  const std::string& type_data = r.type_data;
  // The lowest flag bit decides how the type data is read: set, it holds a hash; clear, it names
  // the first child. So an entry gets either hash or first_child from here.
  if (e.flags & 1u) {
    std::string_view hash = type_data;
    if (hash.starts_with("addr ")) hash.remove_prefix(5);
    // The hash ends before the first dash: "addr ab12-64" gives "ab12". Without a dash, find
    // returns npos and substr keeps the whole text.
    e.hash = std::string(hash.substr(0, hash.find('-')));
  } else {
    e.first_child = first_child_of(type_data);
  }
  return e;
}

NodeFields fields_of(const nlohmann::json& r) {
  return NodeFields{field_text(r, "name"),    field_u64(r, "id"),   field_u64(r, "parent"),
                    field_u64(r, "sibling"),  field_u64(r, "size"), field_u64(r, "flags"),
                    field_text(r, "typeData")};
}

// Reads a node record straight from its text, a dump being one record per node of the tree;
// nothing when the text is not one well-formed object (the caller then parses it whole).
std::optional<NodeFields> read_node_fields(std::string_view payload) {
  NodeFields out;
  const bool read =
      pull_record(payload,
                  [&](std::string_view key,
                      record_pull::PullReader& r) -> std::expected<bool, record_pull::JsonError> {
                    // At most one of the two pointers is set, by key, and its type picks the
                    // reader to use below.
                    std::uint64_t* count = nullptr;
                    std::string* text = nullptr;
                    if (key == "name")
                      text = &out.name;
                    else if (key == "typeData")
                      text = &out.type_data;
                    else if (key == "id")
                      count = &out.id;
                    else if (key == "parent")
                      count = &out.parent;
                    else if (key == "sibling")
                      count = &out.sibling;
                    else if (key == "size")
                      count = &out.size;
                    else if (key == "flags")
                      count = &out.flags;
                    if (count) {
                      auto n = record_pull::count(r);
                      if (!n) return std::unexpected(std::move(n.error()));
                      *count = *n;
                      return true;
                    }
                    if (text) {
                      auto t = record_pull::text(r);
                      if (!t) return std::unexpected(std::move(t.error()));
                      *text = std::move(*t);
                      return true;
                    }
                    // An unknown key returns false with its value still unread in r, while the
                    // branches above return true after consuming theirs.
                    return false;
                  });
  // Fields filled before the failure are dropped with out, so the fallback parse never mixes with
  // a half-read record.
  if (!read) return std::nullopt;
  return out;
}

constexpr std::string_view kNodeEvent = "repositoryStateDumpNode";

// Falls back to parsing the whole event when the direct read gives nothing, so a malformed payload
// still yields an entry.
StateDumpEntry node_entry(const CollectedEvent& e) {
  auto fields = read_node_fields(e.payload);
  return entry_of(fields ? std::move(*fields) : fields_of(event_record(e)));
}

constexpr std::string_view kBeginEvent = "repositoryDumpBegin";

// What the relay reads of one dump: the listed state's address and, when they are wanted,
// the node entries.
class DumpReading {
 public:
  explicit DumpReading(bool entries) : entries_wanted_(entries) {}
  // Called for each event of a running dump. The begin event only supplies the address; true is
  // returned for node events alone, the ones this object has dealt with.
  bool take(const CollectedEvent& e) {
    if (e.name == kBeginEvent) {
      // The event is parsed before the lock is taken, so the mutex covers just the assignment.
      std::string address = field_text(event_record(e), "revision");
      std::lock_guard lock(mutex_);
      address_ = std::move(address);
      return false;
    }
    if (e.name != kNodeEvent) return false;
    // When no entries are wanted, node events are still claimed but not parsed, which keeps an
    // address-only run cheap.
    if (entries_wanted_) entries_.add(node_entry(e));
    return true;
  }
  // Takes the entries out, so run_dump calls it once, after the run has succeeded. Entries left as
  // nullopt mean they were not asked for, as opposed to a dump that listed no nodes.
  AddressedDump result() {
    std::lock_guard lock(mutex_);
    AddressedDump out{address_, std::nullopt};
    if (entries_wanted_) out.entries = entries_.take();
    return out;
  }

 private:
  const bool entries_wanted_;
  std::mutex mutex_;
  std::string address_;
  TakenValues<StateDumpEntry> entries_;
};

std::expected<AddressedDump, vcs::VcsErrorKind> run_dump(BackendOpKey key,
                                                         vorn::VornCallGlobals globals,
                                                         vorn::VornRepositoryDumpArgs args,
                                                         bool entries, const OpContext& ctx) {
  // The node records are read on the relay as they arrive: the reading overlaps the dump
  // itself, and the records are not copied into the run's list.
  auto reading = std::make_shared<DumpReading>(entries);
  // The callback holds its own reference to the reading, which therefore lives as long as the
  // callback does.
  auto run = run_backend_op_taking(key, std::move(globals), std::move(args), ctx,
                                   [reading](const CollectedEvent& e) { return reading->take(e); });
  if (!run) return std::unexpected(std::move(run.error()));
  return reading->result();
}

// Overload without the flag: it always asks for entries, which is what makes the dereference of
// dump->entries below valid.
std::expected<std::vector<StateDumpEntry>, vcs::VcsErrorKind> run_dump(
    BackendOpKey key, vorn::VornCallGlobals globals, vorn::VornRepositoryDumpArgs args,
    const OpContext& ctx) {
  auto dump = run_dump(key, std::move(globals), std::move(args), true, ctx);
  if (!dump) return std::unexpected(std::move(dump.error()));
  return std::move(*dump->entries);
}

}  // namespace

// Reads entries from events already collected, in their order, through the same node_entry as a
// live dump.
std::vector<StateDumpEntry> state_dump_entries(const EventList& events) {
  std::vector<StateDumpEntry> out;
  for (const auto& e : events) {
    if (e.name == kNodeEvent) out.push_back(node_entry(e));
  }
  return out;
}

std::expected<std::vector<StateDumpEntry>, vcs::VcsErrorKind> dump_state(
    const std::filesystem::path& root, std::string_view identity, const OpContext& ctx) {
  return run_dump("dump", new_call_globals_flagged(root, identity), {}, ctx);
}

// Answers with the address alone, entries being nullopt, when the state is still at known.
// Otherwise the address and entries both come from the second run, so they belong together even if
// the state moved after the first. An empty known skips the first run.
std::expected<AddressedDump, vcs::VcsErrorKind> dump_state_unless(const std::filesystem::path& root,
                                                                  std::string_view identity,
                                                                  std::string_view known,
                                                                  const OpContext& ctx) {
  if (!known.empty()) {
    // The top level alone tells the address: the whole listing is run only for a state
    // that moved (a failure here is left for the whole listing to report).
    vorn::VornRepositoryDumpArgs top;
    top.max_depth = 1;
    auto head =
        run_dump("dump-top", new_call_globals_flagged(root, identity), std::move(top), false, ctx);
    if (head && head->address == known) return std::move(*head);
  }
  return run_dump("dump", new_call_globals_flagged(root, identity), {}, true, ctx);
}

std::expected<std::vector<StateDumpEntry>, vcs::VcsErrorKind> dump_at_rev(
    vorn::VornCallGlobals globals, std::string_view revision, const OpContext& ctx) {
  vorn::VornRepositoryDumpArgs args;
  args.revision = std::string(revision);
  return run_dump("dump-at-rev", std::move(globals), std::move(args), ctx);
}

// Gives nullopt when the state does not hold the path, and an error only for other failures. A
// relative path is taken as relative to root.
std::expected<std::optional<StateDumpEntry>, vcs::VcsErrorKind> dump_for_path(
    vorn::VornCallGlobals globals, const std::filesystem::path& root, std::string_view revision,
    const std::filesystem::path& path, const OpContext& ctx) {
  // The status the library gives a path the state does not hold.
  constexpr std::int32_t kNodeNotFound = 15;
  vorn::VornRepositoryDumpArgs args;
  args.revision = std::string(revision);
  args.path = facilities::text::path_to_utf8_lossy(path.is_absolute() ? path : root / path);
  auto entries = run_dump("dump-for-path", std::move(globals), std::move(args), ctx);
  // Must come before the general error return, or a path that is simply absent would be reported
  // as a failure.
  if (!entries && failed_with_status(entries.error(), kNodeNotFound))
    return std::optional<StateDumpEntry>{};
  if (!entries) return std::unexpected(std::move(entries.error()));
  // The listing of one path starts with that path's own node, named by its last component
  // (what follows is a folder's subtree, named from there).
  if (entries->empty()) return std::optional<StateDumpEntry>{};
  // Both sides are normalized before comparing. With root /w and path /w/a/b.txt, wanted is
  // a/b.txt, and a first node named either b.txt or a/b.txt is accepted; another name means the
  // path was not found.
  const std::filesystem::path wanted =
      (path.is_absolute() ? path.lexically_relative(root) : path).lexically_normal();
  const std::filesystem::path own = std::filesystem::path(entries->front().path).lexically_normal();
  if (own != wanted.filename() && own != wanted) return std::optional<StateDumpEntry>{};
  StateDumpEntry entry = std::move(entries->front());
  // The node knows itself by its last component, so its path is replaced by the one relative to
  // root.
  entry.path = facilities::text::path_to_utf8_lossy(wanted);
  return entry;
}

}  // namespace qm2::vorn_backend
