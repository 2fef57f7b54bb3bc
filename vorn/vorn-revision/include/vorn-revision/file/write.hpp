#pragma once

#include <filesystem>
#include <string>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/repository.hpp"

namespace vorn::revision {

// What one file write is asked: `address` (content by address, "<64 hex>-<32 hex>"), else
// `path` in `revision` (empty: the staged state when there is one, else the current one),
// written to `output` (relative to the call's working folder).
struct FileWriteArgs {
  std::string address;
  std::string path;
  std::string revision;
  std::string output;
};

// Refuses an output inside the working tree when the repository holds no write token
// ("Operation requires write access"). `output` may be relative to the call's working folder.
std::expected<void, error_set::FileWriteError> check_output_write_access(
    const Repository& repository, const std::filesystem::path& output);

// Writes one stored file (or stored content) to a path outside the repository's bookkeeping
// and sends one "fileWrite" event with the absolute output path. An existing folder at the
// output is refused, an existing file unless the call forces ("invalid path: {}"); the content
// goes to a temporary file beside the output (io_create_temp_beside), renamed over it, so a
// failed write leaves the output as it was. A node with its executable bit set gives the
// output execute permission wherever it is readable; a symbolic-link node gives the same link
// (its stored text), put over the output by a rename and never written through.
std::expected<void, error_set::FileWriteError> write_file_revision(
    const SharedRepository& repository, const FileWriteArgs& args);

}  // namespace vorn::revision
