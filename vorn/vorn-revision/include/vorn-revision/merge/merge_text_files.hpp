#pragma once

#include <filesystem>

#include "vorn-io/io_error.hpp"

namespace vorn::revision {

// The three-way text merge of three files (facilities::text::merge_texts over their contents,
// read whole and decoded as UTF-8 with U+FFFD for invalid sequences). When `write` is set the
// merged text, conflict blocks included, replaces the file at `output` (through a temporary
// file beside it and a rename, so a failed write leaves `output` as it was). Returns whether
// conflict blocks remain, or the first read error (base, then mine, then theirs) or the write
// error. The three reads run side by side inside the caller's call context.
io::IoResult<bool> merge_text_files(const std::filesystem::path& base,
                                    const std::filesystem::path& mine,
                                    const std::filesystem::path& theirs,
                                    const std::filesystem::path& output, bool write);

}  // namespace vorn::revision
