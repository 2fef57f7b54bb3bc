#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "vorn-io/io_error.hpp"

namespace vorn::revision {

// How much of a file the text check reads.
inline constexpr std::size_t kTextSampleLimit = 4096;

// Whether the first bytes of a file look like text: a file signature other than XML, HTML or
// a script says no; otherwise the sample must be valid UTF-8, possibly after dropping its
// last one or two bytes (a character cut at the sample's end). The empty sample is not text.
bool sample_is_text(std::span<const std::uint8_t> sample);

// sample_is_text over the first kTextSampleLimit bytes of the file at `path`; the read's
// error when it cannot be read.
io::IoResult<bool> is_text_file(const std::filesystem::path& path);

}  // namespace vorn::revision
