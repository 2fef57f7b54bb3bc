/*
 * Merges three versions of a text, each read from its own path, and returns whether conflicts
 * remain. The three reads start as separate tasks, are awaited one by one, decoded to UTF-8 text
 * and handed to merge_texts. If asked to write, it puts the merged text in a scratch file beside
 * the output, which then replaces the output, whether or not there were conflicts.
 */
#include "vorn-revision/merge/merge_text_files.hpp"

#include <array>
#include <span>
#include <string>
#include <utility>

#include "facilities/text/line_diff.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "vorn-base/call_context.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-io/temp_beside.hpp"
#include "vorn-io/whole_file.hpp"

namespace vorn::revision {

namespace {

auto start_read(const std::filesystem::path& path) {
  // The whole file, whatever its size: merges of large texts are expected.
  return base::spawn_in_call_context([path]() { return io::io_read_whole_file(path); });
}

template <class Handle>
io::IoResult<std::string> await_read(Handle& handle) {
  auto joined = handle.join();
  // The task can fail apart from the read it ran, so two results are unwrapped: the join first,
  // then the read's own.
  if (!joined) {
    return std::unexpected(io::IoError::other("read task failed: " + joined.error().message));
  }
  if (!*joined) return std::unexpected(joined->error());
  return facilities::text::utf8_lossy((*joined)->view());
}

io::IoResult<void> replace_with(const std::filesystem::path& output, std::string_view text) {
  auto made = io::io_create_temp_beside(output);
  if (!made) return std::unexpected(made.error());
  const std::filesystem::path scratch = std::move(*made);
  io::IoOpenOptions options;
  options.write = true;
  options.create = true;
  options.truncate = true;
  // A single segment that views the text without copying it, so text must stay alive until the
  // replace call returns.
  const std::array<std::span<const std::uint8_t>, 1> segments{std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(text.data()), text.size())};
  auto written = io::io_replace_segmented_file(scratch, options, segments, output);
  // The result of the removal is dropped so that the caller gets the write error that came first.
  if (!written) (void)io::io_remove_file(scratch);
  return written;
}

}  // namespace

io::IoResult<bool> merge_text_files(const std::filesystem::path& base,
                                    const std::filesystem::path& mine,
                                    const std::filesystem::path& theirs,
                                    const std::filesystem::path& output, bool write) {
  // All three are started before the first await, so the reads can overlap.
  auto base_read = start_read(base);
  auto mine_read = start_read(mine);
  auto theirs_read = start_read(theirs);
  // Awaited in a fixed order; on the first failure the others finish on their own.
  auto base_text = await_read(base_read);
  if (!base_text) return std::unexpected(base_text.error());
  auto mine_text = await_read(mine_read);
  if (!mine_text) return std::unexpected(mine_text.error());
  auto theirs_text = await_read(theirs_read);
  if (!theirs_text) return std::unexpected(theirs_text.error());

  const facilities::text::TextMerge merged =
      facilities::text::merge_texts(*base_text, *mine_text, *theirs_text);
  if (write) {
    if (auto written = replace_with(output, merged.text); !written) {
      return std::unexpected(written.error());
    }
  }
  // True means conflicts, not failure; the output may already have been written by now.
  return merged.conflicts;
}

}  // namespace vorn::revision
