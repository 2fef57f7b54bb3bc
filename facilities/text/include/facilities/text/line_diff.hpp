#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace facilities::text {

// The lines of `text`, each with its line feed; a last line without one is kept as it is.
// The empty text has no lines. The views point into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

// One changed region: `old_count` lines from `old_start` of the old side were replaced by
// `new_count` lines from `new_start` of the new side (either count may be 0).
struct LineHunk {
  std::size_t old_start = 0;
  std::size_t old_count = 0;
  std::size_t new_start = 0;
  std::size_t new_count = 0;

  friend bool operator==(const LineHunk&, const LineHunk&) = default;
};

// The changed regions between two line lists, in order, from a shortest edit script. Lines
// compare by their bytes, line feed included, so a last line without one differs from the
// same text with one. Hunks are separated by at least one unchanged line.
std::vector<LineHunk> diff_lines(std::span<const std::string_view> old_lines,
                                 std::span<const std::string_view> new_lines);

// The result of a three-way text merge.
struct TextMerge {
  bool conflicts = false;  // at least one conflict block was written
  std::string text;        // the merged text, conflict blocks included
};

// The line-based three-way merge of `mine` and `theirs` against their common `base`. A region
// only one side changed takes that side's lines; a region both sides changed the same way
// takes those lines once; a region they changed differently (regions that touch count as
// one) becomes a conflict block:
//   <<<<<<< ours / mine's lines / ||||||| original / base's lines / ======= / theirs' lines /
//   >>>>>>> theirs
// each marker on a line of its own (a line feed is added before a marker when the text so
// far does not end with one).
TextMerge merge_texts(std::string_view base, std::string_view mine, std::string_view theirs);

}  // namespace facilities::text
