#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm2-vorn/backend/op_frame.hpp"

// The nodes of a repository state as the dump lists them.
namespace qm2::vorn_backend {

// One dumped node. A file (flags bit 0) carries its content hash text; any other node the id
// of its first child.
struct StateDumpEntry {
  std::string path;  // the node's name without trailing "/"
  std::optional<std::string> hash;
  std::uint32_t first_child = 0;
  std::uint32_t id = 0, parent = 0, sibling = 0;
  std::uint64_t size = 0;
  std::uint16_t flags = 0;
  bool is_file() const { return hash.has_value(); }
  friend bool operator==(const StateDumpEntry&, const StateDumpEntry&) = default;
};

// One entry per repositoryStateDumpNode event, in order.
std::vector<StateDumpEntry> state_dump_entries(const EventList& events);

// "dump": the whole working state (the staged state when there is one), offline.
std::expected<std::vector<StateDumpEntry>, vcs::VcsErrorKind> dump_state(
    const std::filesystem::path& root, std::string_view identity, const OpContext& ctx);
// "dump" naming the state it listed: the address its begin record gives (empty when there
// is none) and the entries. When that address is `known` the entries are not listed: the
// state at one address always lists the same nodes, so the caller's own list stands; a
// listing of the top level alone ("dump-top") tells the address first.
struct AddressedDump {
  std::string address;
  std::optional<std::vector<StateDumpEntry>> entries;
};
std::expected<AddressedDump, vcs::VcsErrorKind> dump_state_unless(const std::filesystem::path& root,
                                                                  std::string_view identity,
                                                                  std::string_view known,
                                                                  const OpContext& ctx);
// "dump-at-rev": the whole state of `revision` with the caller's globals.
std::expected<std::vector<StateDumpEntry>, vcs::VcsErrorKind> dump_at_rev(
    vorn::VornCallGlobals globals, std::string_view revision, const OpContext& ctx);
// "dump-for-path": the entry of `path`'s own node at `revision`, under the repository-relative
// path asked for: a file's entry, or a folder's (no hash); none when the state holds no such
// path.
std::expected<std::optional<StateDumpEntry>, vcs::VcsErrorKind> dump_for_path(
    vorn::VornCallGlobals globals, const std::filesystem::path& root, std::string_view revision,
    const std::filesystem::path& path, const OpContext& ctx);

}  // namespace qm2::vorn_backend
