#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qm2-vorn/backend/op_frame.hpp"
#include "qm2-vorn/ops/state_dump.hpp"

// The files of a revision and their content. "HEAD" is resolved to the local head first; a
// dump runs offline first and, when that fails, once more allowed to reach the server.
namespace qm2::vorn_backend {

// Every node of `revision`.
std::expected<std::vector<StateDumpEntry>, vcs::VcsErrorKind> dump_tree_at_rev(
    const std::filesystem::path& root, std::string_view identity, std::string_view revision,
    const OpContext& ctx);
// The file entry of `path` at `revision`; none when the dump holds no file.
std::expected<std::optional<StateDumpEntry>, vcs::VcsErrorKind> file_entry_at_rev(
    const std::filesystem::path& root, std::string_view identity, std::string_view revision,
    const std::filesystem::path& path, const OpContext& ctx);

// The folder that holds the content files the backend reads back: "qm2-vorn-<uid>" in the
// temporary folder ($TMPDIR, else /tmp), made with mode 0700 when missing and refused when it
// is a link, another user's, or open to group or others (repository content never lands in
// the shared temporary folder itself).
std::expected<std::filesystem::path, vcs::VcsErrorKind> private_blob_folder();
// A new "qm2-vorn-blob-<uuid v4>.tmp" path in that folder; the file is not made.
std::expected<std::filesystem::path, vcs::VcsErrorKind> temp_blob_path();

// The whole content of `path` at `revision` ("file-write" into a temporary file, read back
// and removed whatever the outcome). Content larger than `max_size` is not read into memory:
// "file too large to read: <n> bytes, at most <max_size>"; with a cap, the size the revision
// records is checked before anything is written out. Not cancellable from outside. Blocking.
std::expected<std::vector<std::uint8_t>, vcs::VcsErrorKind> read_file_at_revision(
    const std::filesystem::path& root, std::string_view identity, std::string_view revision,
    const std::filesystem::path& path,
    std::uint64_t max_size = std::numeric_limits<std::uint64_t>::max());

// The whole stored content with the content address `address` ("<64 hex>", optionally
// "-<32 hex>"), written into a temporary file of private_blob_folder(), read back and removed
// whatever the outcome. Without a cap it is written out by address ("file-write-address"). With
// one, at most `max_size` + 1 bytes are read straight from the store ("storage-open",
// "storage-get-file-range", "storage-close"; offline first, then allowed to reach the server),
// and content that fills them is refused: "file too large to read: more than <max_size> bytes,
// at most <max_size>". Blocking.
std::expected<std::vector<std::uint8_t>, vcs::VcsErrorKind> read_content_at_address(
    const std::filesystem::path& root, std::string_view identity, std::string_view address,
    std::uint64_t max_size = std::numeric_limits<std::uint64_t>::max());

// Writes the content of `path` at `revision` ("HEAD" allowed) into `destination` ("file-write");
// the caller owns the destination whatever the outcome. Blocking.
std::expected<void, vcs::VcsErrorKind> write_file_at_rev(const std::filesystem::path& root,
                                                         std::string_view identity,
                                                         std::string_view revision,
                                                         const std::filesystem::path& path,
                                                         const std::filesystem::path& destination,
                                                         const OpContext& ctx);

// The content when it is at most `max_whole_size` bytes, else its first `head_length` bytes
// and its size. A file over the limit is read by its content address straight from the store
// ("storage-open", "storage-get-file-range", "storage-close"); when that fails for any reason
// the whole file is written out ("file-write-capped") and its head read. Blocking.
struct FileHead {
  std::vector<std::uint8_t> bytes;
  std::uint64_t total_size = 0;
};
using FileBytes = std::variant<std::vector<std::uint8_t>, FileHead>;
std::expected<FileBytes, vcs::VcsErrorKind> read_file_at_rev(
    const std::filesystem::path& root, std::string_view identity, std::string_view revision,
    const std::filesystem::path& path, std::uint64_t max_whole_size, std::uint64_t head_length,
    const OpContext& ctx);

// The first `length` bytes (all of a shorter content) of each content at `addresses` ("<64
// hex>", optionally "-<32 hex>"), read straight from the local store in one pass, offline
// ("storage-open", one "storage-get-file-range" of them all, "storage-close"): what a read at a
// revision would start with, wherever the content is at hand here. None for an address that
// does not parse or whose content the store does not hold, and for all when the pass fails.
// Blocking.
std::vector<std::optional<std::string>> read_local_heads(const std::filesystem::path& root,
                                                         std::string_view identity,
                                                         const std::vector<std::string>& addresses,
                                                         std::uint64_t length,
                                                         const OpContext& ctx);

// The repository's id as 32 hex digits from "id" in its Vorn folder (".hvc" when that is a
// folder, else ".vorn"); none when missing, unreadable or empty.
std::optional<std::string> read_repository_id(const std::filesystem::path& root);

}  // namespace qm2::vorn_backend
