/*
 * Compares two revisions and reports what differs as revisionDiffFile events on the running call.
 * Path arguments become a filter, both ends are resolved to hashes and read as states, and then
 * the node changes and the changed link pins are gathered in full before the first event goes out.
 * A failure in resolving, reading or diffing therefore returns an error with nothing sent. Pins
 * are reported before node changes, and both go through emit_diff_file, so they share one record
 * shape.
 */
#include "vorn-revision/revision/revision_compare.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include <nlohmann/json.hpp>

#include "facilities/json/json_writer.hpp"
#include "facilities/json/lossy_dump.hpp"
#include "facilities/runtime/spawn.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-error-set/wire_enums.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/diff/revision_diff.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/fs/realize.hpp"
#include "vorn-revision/link/link_pin.hpp"
#include "vorn-revision/link/link_registry.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/repository/access_services.hpp"
#include "vorn-revision/state/sink/change_sink.hpp"
#include "vorn-revision/util/path/path_normalize.hpp"
#include "vorn-revision/util/task_failure.hpp"

namespace vorn::revision {

namespace es = error_set;
namespace rt = facilities::runtime;
using es::RevisionDiffError;

namespace {

// An absent filter, an empty one and an entry with empty display text each let every path through.
// Otherwise an entry matches the path equal to it and the paths below it.
bool in_filter(const std::optional<std::vector<SharedPath>>& filter, std::string_view path) {
  if (!filter || filter->empty()) return true;
  for (const SharedPath& entry : *filter) {
    const std::string_view e = entry.display();
    if (e.empty() || e == path) return true;
    // The '/' test keeps a match on whole path parts: the entry "src" takes "src/a.c" but not
    // "srcs/a.c", where the byte at index 3 is 's'. The size test comes first so that the index
    // lies inside the path.
    if (path.size() > e.size() && path.starts_with(e) && path[e.size()] == '/') return true;
  }
  return false;
}

// The record as the parsed form below writes it (members by name, byte for byte), without
// building that form: a diff sends one per changed file. Nothing when a path is not UTF-8.
std::optional<std::string> written_diff_file(std::string_view path, std::uint32_t action,
                                             bool old_file, bool new_file, const es::Address& from,
                                             const es::Address& to, std::string_view from_path) {
  facilities::json::JsonWriter w(256 + path.size() + from_path.size());
  w.begin_object();
  // Keys have to be written in ascending order, because the parsed form's object keeps its members
  // sorted. A member added here belongs in its sorted place, and in the parsed form as well, or
  // the two would send different records. An action above 4 is written with the name at index 0 in
  // both.
  w.key("action");
  (void)w.string(es::WireNames<es::VornChangeAction>::names[action <= 4 ? action : 0]);
  w.key("fromPath");
  if (!w.string(from_path)) return std::nullopt;
  w.key("newAddress");
  if (!w.string(es::address_to_text(to))) return std::nullopt;
  w.key("newIsFile");
  // The file flags go out as the numbers 1 and 0, not as JSON booleans, in both forms.
  w.number(static_cast<std::uint64_t>(new_file ? 1 : 0));
  w.key("oldAddress");
  if (!w.string(es::address_to_text(from))) return std::nullopt;
  w.key("oldIsFile");
  w.number(static_cast<std::uint64_t>(old_file ? 1 : 0));
  w.key("path");
  if (!w.string(path)) return std::nullopt;
  w.end_object();
  return w.take();
}

void emit_diff_file(std::string_view path, std::uint32_t action, bool old_file, bool new_file,
                    const es::Address& from, const es::Address& to, std::string_view from_path) {
  // One event leaves per call: the directly written record, or else the one built below from the
  // same arguments.
  if (auto written = written_diff_file(path, action, old_file, new_file, from, to, from_path)) {
    emit_context_event("revisionDiffFile", *written);
    return;
  }
  // Bytes that are not UTF-8 go out replaced, as the parsed form writes them.
  nlohmann::json event{
      {"path", std::string(path)},
      {"action", es::WireNames<es::VornChangeAction>::names[action <= 4 ? action : 0]},
      {"oldIsFile", old_file ? 1 : 0},
      {"newIsFile", new_file ? 1 : 0},
      {"oldAddress", es::address_to_text(from)},
      {"newAddress", es::address_to_text(to)},
      {"fromPath", std::string(from_path)}};
  emit_context_event("revisionDiffFile", facilities::json::dump_lossy(event));
}

// Tells whether one side of a change is a file. A side without a node, state or repository counts
// as no file and is not an error. A missing File bit in the side's own flags settles nothing: the
// node is loaded then, and its flags decide, so this can fail on a read. The context text goes
// into that error.
std::expected<bool, RevisionDiffError> side_is_file(const NodeChangeState& side,
                                                    const char* context) {
  if (side.node == kNoNode || !side.state || !side.repository) return false;
  // A side the walk read carries its node's flags: a file is known without reading it again.
  if (side.flags & node_flags::File) return true;
  auto node = es::with_context<RevisionDiffError>(
      load_state_node(*side.state, *side.repository, side.node), context);
  if (!node) return std::unexpected(std::move(node.error()));
  return (node->flags & node_flags::File) != 0;
}

std::expected<es::Hash, RevisionDiffError> resolve(const SharedRepository& repository,
                                                   const std::string& text) {
  return es::with_context<RevisionDiffError>(resolve_revision_in_call(repository, text),
                                             "invalid revision");
}

// The hash names a revision, so it is first turned into the address of the state's content. The
// context text tells the caller whether the source or the target failed.
std::expected<SharedState, RevisionDiffError> read_side(const Repository& repository,
                                                        const es::Hash& at, const char* context) {
  return es::with_context<RevisionDiffError>(read_state_data(state_content_address(at), repository),
                                             context);
}

// Every change of the diff, each path's in its walk's order. The diff runs as one task of its
// own, and its walks gather their changes in lists: every change is needed before the first is
// reported, so no channel stands between the walk and this list.
std::expected<std::vector<NodeChange>, RevisionDiffError> collect_changes(
    const std::optional<std::vector<SharedPath>>& filter, const SharedRepository& repository,
    const SharedState& from, const SharedState& to) {
  // The filter and the shared handles are captured by value, so the task keeps the repository and
  // both states alive itself and does not lean on the caller's references.
  auto producer = rt::spawn_blocking(
      [filter, repository, from, to] { return revision_diff_list(filter, repository, from, to); });
  auto ended = producer.join();
  // Two layers can fail: the outer result says whether the task ran to its end, the inner one is
  // what the diff itself returned. Both are reported with the same context text.
  if (!ended)
    return std::unexpected(task_failure<RevisionDiffError>(ended.error(), "diffing states"));
  if (!*ended)
    return std::unexpected(
        RevisionDiffError::with_context(std::move(ended->error()), "diffing states"));
  return std::move(**ended);
}

// A link listed at the same path in both states whose branch or signature differs. The link id
// comes from the target's record; before and after hold the two signatures, which are equal when
// only the branch changed.
struct PinChange {
  std::string path;
  std::array<std::uint8_t, 16> link{};
  es::Hash before, after;
};

// Pairs the two link registries by path and keeps the order of the target's registry. A path that
// only one of the states lists yields no entry here.
std::expected<std::vector<PinChange>, RevisionDiffError> changed_pins(const Repository& repository,
                                                                      const RevisionState& from,
                                                                      const RevisionState& to) {
  auto before = es::with_context<RevisionDiffError>(list_link_registry(repository, from),
                                                    "diffing link pins");
  if (!before) return std::unexpected(std::move(before.error()));
  auto after =
      es::with_context<RevisionDiffError>(list_link_registry(repository, to), "diffing link pins");
  if (!after) return std::unexpected(std::move(after.error()));
  std::vector<PinChange> out;
  for (const LinkRegistryEntry& t : *after) {
    // Each target entry searches the source list from its start, so the work grows with the
    // product of the two registry sizes.
    auto s = std::find_if(before->begin(), before->end(),
                          [&](const LinkRegistryEntry& e) { return e.path == t.path; });
    if (s == before->end()) continue;
    const LinkRecordFields a = LinkRecordFields::of(s->record);
    const LinkRecordFields b = LinkRecordFields::of(t.record);
    // Only these two fields make a pin count as changed; a difference elsewhere in the record is
    // passed over.
    if (a.branch == b.branch && a.signature == b.signature) continue;
    out.push_back(PinChange{t.path, b.link_id, a.signature, b.signature});
  }
  return out;
}

}  // namespace

std::expected<void, RevisionDiffError> compare_revisions(const SharedRepository& repository,
                                                         const RevisionCompareArgs& args) {
  std::optional<std::vector<SharedPath>> filter;
  // Path arguments are resolved against the working tree, so a repository without one is refused
  // here. With no paths the filter stays unset, and such a repository can still be compared.
  if (!args.paths.empty()) {
    if (repository->worktree.empty())
      return std::unexpected(
          RevisionDiffError::from_message("repository context has no working-tree path"));
    std::vector<SharedPath> paths;
    for (const std::string& text : args.paths) {
      auto path = es::with_context<RevisionDiffError>(
          resolve_input_paths(repository->worktree, text), "invalid path argument");
      if (!path) return std::unexpected(std::move(path.error()));
      paths.push_back(std::move(*path));
    }
    filter = std::move(paths);
  }
  auto source = resolve(repository, args.source);
  if (!source) return std::unexpected(std::move(source.error()));
  es::Hash target_at;
  // An empty target stands for the revision that the current anchor holds.
  if (!args.target.empty()) {
    auto target = resolve(repository, args.target);
    if (!target) return std::unexpected(std::move(target.error()));
    target_at = *target;
  } else {
    // An unreadable anchor is no reason to show every file as added or removed.
    auto anchor =
        es::with_context<RevisionDiffError>(load_current_anchor(*repository), "invalid revision");
    if (!anchor) return std::unexpected(std::move(anchor.error()));
    target_at = anchor->revision;
  }
  auto from = read_side(*repository, *source, "deserializing source state");
  if (!from) return std::unexpected(std::move(from.error()));
  auto to = read_side(*repository, target_at, "deserializing target state");
  if (!to) return std::unexpected(std::move(to.error()));

  auto changes = collect_changes(filter, repository, *from, *to);
  if (!changes) return std::unexpected(std::move(changes.error()));
  // The events for node changes follow the order this leaves, not the order in which the walk
  // gathered them.
  sort_node_changes(*changes);
  auto pins = changed_pins(*repository, **from, **to);
  if (!pins) return std::unexpected(std::move(pins.error()));

  for (const PinChange& pin : *pins) {
    // The pins were listed without regard to the filter, so it is applied here; the diff was
    // already given it for the node changes.
    if (!in_filter(filter, pin.path)) continue;
    es::Address before, after;
    before.hash = pin.before;
    after.hash = pin.after;
    // Both addresses carry the same 16-byte link id as their context, so only the hashes can tell
    // the old side from the new one.
    std::memcpy(before.context.bytes.data(), pin.link.data(), 16);
    std::memcpy(after.context.bytes.data(), pin.link.data(), 16);
    emit_diff_file(pin.path, 0, false, false, before, after, "");
  }
  // Each change is let go once it is sent: its handles and path are released while the
  // receiver reads the records before it, not all at once after the last.
  for (NodeChange& listed : *changes) {
    // The move into a local of the loop body is what releases each change at the end of its turn;
    // a reference would keep all of them in the vector until the function returns.
    const NodeChange change = std::move(listed);
    // A failed load ends the loop with an error, but the events already sent stay sent, so a
    // receiver can hold part of the list when the call fails.
    auto old_file = side_is_file(change.from, "deserializing source state");
    if (!old_file) return std::unexpected(std::move(old_file.error()));
    auto new_file = side_is_file(change.to, "deserializing target state");
    if (!new_file) return std::unexpected(std::move(new_file.error()));
    emit_diff_file(change.path.display(), sync_event_action(change.action), *old_file, *new_file,
                   change.from.address, change.to.address,
                   change.from_path ? change.from_path->display() : std::string_view());
  }
  return {};
}

}  // namespace vorn::revision
