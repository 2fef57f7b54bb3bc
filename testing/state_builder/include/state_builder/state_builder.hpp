#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-error-set/address.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/revision_state.hpp"

namespace vorn::revision::test {

using error_set::StateError;

enum class RowKind : std::uint8_t { File, Folder, Link };

// One node of a state to build. Folders above a row that no row names are made as plain
// folders. A file's address is derived from its content; a folder's from its children (names,
// kinds and addresses), so equal subtrees get equal addresses, unless `content` is set for it.
struct StateRow {
  std::string path;  // "/"-separated, below the root
  RowKind kind = RowKind::File;
  std::string content;
  std::uint16_t flags = 0;                 // added to the kind's own flag
  std::optional<std::uint64_t> name_hash;  // a raw name hash in place of the name's
  std::optional<std::uint16_t> extra;      // the extra-flags word
  std::uint8_t identity = 0;               // first byte of the address context (file identity)
  // A file whose content is written to the repository's immutable store, its node holding
  // the real content address (with `identity` as the context's first byte), so it can be
  // read back or written out.
  bool store_content = false;
  // A link's target: the linked repository, its state and the node whose children stand
  // under the link.
  RepositoryId link_repository{};
  error_set::Hash link_state;
  std::uint32_t link_node = 0;

  static StateRow file(std::string path, std::string content, std::uint16_t flags = 0) {
    StateRow row;
    row.path = std::move(path);
    row.content = std::move(content);
    row.flags = flags;
    return row;
  }
  static StateRow folder(std::string path, std::uint16_t flags = 0) {
    StateRow row;
    row.path = std::move(path);
    row.kind = RowKind::Folder;
    row.flags = flags;
    return row;
  }
};

// A new state holding the rows, not written.
std::expected<SharedState, StateError> build_state(const Repository& repository,
                                                   const std::vector<StateRow>& rows);

// The rows built, written with the state writer and read back anew (nothing cached).
struct WrittenState {
  error_set::Hash address;
  SharedState state;
};
std::expected<WrittenState, StateError> write_state(const Repository& repository,
                                                    const std::vector<StateRow>& rows);

// Reads a written state anew.
std::expected<SharedState, StateError> reread_state(const Repository& repository,
                                                    const error_set::Hash& address);

// Stores, as the working copy's staged state, an empty state whose flags hold `flag` (a
// merge, revert or cherry-pick pending with no files), the stores flushed. The failure text.
std::expected<void, std::string> stage_pending_operation(const std::filesystem::path& worktree,
                                                         std::uint32_t flag);

// The 32-byte content address the builder gives a file of these bytes.
std::array<std::uint8_t, 32> content_address(std::string_view content);

// A stored dependency list: "pedf", version 1, the count, a reserved word; per entry the
// node, the tag count and a reserved half word, then each tag's length and bytes (odd ones
// padded).
using DependencyList = std::vector<std::pair<std::uint32_t, std::vector<std::string>>>;
std::vector<std::uint8_t> dependency_blob(const DependencyList& entries);

// Gives file `node` of `state` a metadata record whose "dependencies" entry holds `entries`
// inline, as the commit writes it (the record written to the repository's store). The
// failure text.
std::expected<void, std::string> set_file_dependencies(const RevisionState& state,
                                                       const Repository& repository,
                                                       std::uint32_t node,
                                                       const DependencyList& entries);

}  // namespace vorn::revision::test
