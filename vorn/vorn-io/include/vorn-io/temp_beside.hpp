#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "vorn-io/io_error.hpp"
#include "vorn-io/io_file.hpp"

namespace vorn::io {

// Temporary files that the library writes in a working tree, beside the file they will
// replace. Every one has a short name of its own, "<prefix><12 letters and digits><suffix>",
// whatever the length of the target's name: a target named up to the file system's limit
// still gets a temporary (the older "<target name>.~vorntemp" went over that limit).
inline constexpr std::string_view kTempBesidePrefix = ".~vorn-";
inline constexpr std::string_view kTempBesideSuffix = ".~vorntemp";

// Whether a file name is one of the library's temporaries: the current shape, and any name
// ending in ".~vorntemp" that earlier versions left beside their targets. Staging never
// takes such a file, and stale clean-up may remove it.
bool is_temp_beside_name(std::string_view name);

// Creates a new, empty temporary file in the folder of `target` and returns its path. The
// file is created exclusively (an existing name, a link included, is never opened: another
// random name is tried), with the usual permission bits. The file is the caller's from then
// on: it renames it over `target` or removes it. Fails with the system's error of the create
// (NotFound when the folder does not exist), through the file seam as an OpenWrite call.
IoResult<std::filesystem::path> io_create_temp_beside(const std::filesystem::path& target);

// A temporary made by io_open_temp_beside: its path and the file, open for writing.
struct TempBeside {
  std::filesystem::path path;
  IoFile file;
};

// io_create_temp_beside that keeps the created file open for writing, so its content goes in
// without a second open by path.
IoResult<TempBeside> io_open_temp_beside(const std::filesystem::path& target);

// The text a symbolic link holds (what it points at, never followed), as the system gives
// it. Through the seam as a Metadata call. InvalidInput when `path` is no link.
IoResult<std::string> io_read_link(const std::filesystem::path& path);

// Puts a symbolic link holding `link_text` at `target` in one step: the link is made under a
// temporary name beside it (symlink(2) never follows or replaces anything) and renamed over
// `target`, so a file or link there is replaced as an entry and never written through. A
// folder at `target` is not replaced (the rename fails). Through the seam as an OpenWrite
// call for the link and a Rename; the temporary is removed on failure.
IoResult<void> io_replace_with_link(const std::filesystem::path& target,
                                    std::string_view link_text);

}  // namespace vorn::io
