/*
 * Judges whether a file is text from a sample of its first bytes: a recognised signature outside
 * the few text types rules it out, and the rest must be valid UTF-8.
 */
#include "vorn-revision/infer/text_sample.hpp"

#include <algorithm>
#include <string_view>

#include "facilities/text/file_signature.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "vorn-io/whole_file.hpp"

namespace vorn::revision {

bool sample_is_text(std::span<const std::uint8_t> sample) {
  const std::string_view bytes(reinterpret_cast<const char*>(sample.data()), sample.size());
  if (const auto mime = facilities::text::sniff_file_type(bytes)) {
    if (*mime != "text/xml" && *mime != "text/x-shellscript" && *mime != "text/html") {
      return false;
    }
  }
  // Retries without the last one or two bytes, so a three-byte character cut after two passes. An
  // empty sample gets no attempt and is not text.
  const std::size_t attempts = std::min<std::size_t>(bytes.size(), 3);
  for (std::size_t cut = 0; cut < attempts; ++cut) {
    if (facilities::text::is_valid_utf8(bytes.substr(0, bytes.size() - cut))) return true;
  }
  return false;
}

io::IoResult<bool> is_text_file(const std::filesystem::path& path) {
  auto head = io::io_read_head(path, kTextSampleLimit);
  if (!head) return std::unexpected(head.error());
  return sample_is_text(head->bytes.span());
}

}  // namespace vorn::revision
