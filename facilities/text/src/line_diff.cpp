/*
 * Compares texts line by line and merges two edited copies of a common base. The merge splits all
 * three texts, diffs each copy against the base, then walks both hunk lists in base order, copying
 * untouched base lines between the changed regions. A region changed by one side takes that side's
 * lines, an identical change is taken once, and differing changes are written between conflict
 * markers. Lines are views into the input texts, which must outlive them, and hunks are index
 * ranges into the line lists.
 */
#include "facilities/text/line_diff.hpp"

#include <dtl/dtl.hpp>

#include <algorithm>
#include <unordered_map>

namespace facilities::text {

// Each line keeps its '\n', so joining the lines gives back the text, and a last line without a
// newline differs from the same line with one. "a\nb" gives "a\n" and "b"; "a\n" gives one line,
// and an empty text none.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// Hunks come out in ascending order with at least one common line between neighbours; a count of
// zero on the old side is a pure insertion before old_start.
std::vector<LineHunk> diff_lines(std::span<const std::string_view> old_lines,
                                 std::span<const std::string_view> new_lines) {
  // Equal heads and tails are cut off first: most merges change little of large files, and
  // the edit-script search then only sees the part in between.
  std::size_t head = 0;
  while (head < old_lines.size() && head < new_lines.size() && old_lines[head] == new_lines[head]) {
    ++head;
  }
  std::size_t tail = 0;
  // Subtracting `head` keeps the tail from counting a line twice: for old [x] and new [x, x] the
  // head is 1, the tail stays 0 and one line is inserted at index 1.
  while (tail < old_lines.size() - head && tail < new_lines.size() - head &&
         old_lines[old_lines.size() - 1 - tail] == new_lines[new_lines.size() - 1 - tail]) {
    ++tail;
  }
  const std::size_t old_n = old_lines.size() - head - tail;
  const std::size_t new_n = new_lines.size() - head - tail;
  std::vector<LineHunk> hunks;
  if (old_n == 0 && new_n == 0) return hunks;
  if (old_n == 0 || new_n == 0) {
    hunks.push_back({head, old_n, head, new_n});
    return hunks;
  }

  // Lines become small integers so the search compares numbers, not texts.
  std::unordered_map<std::string_view, int> ids;
  ids.reserve(old_n + new_n);
  std::vector<int> a(old_n);
  std::vector<int> b(new_n);
  for (std::size_t i = 0; i < old_n; ++i) {
    // The size is read before the insertion, so a new line gets the next free number and a known
    // one keeps its own: old x, y and new y, z become 0, 1 and 1, 2.
    a[i] = ids.try_emplace(old_lines[head + i], static_cast<int>(ids.size())).first->second;
  }
  for (std::size_t i = 0; i < new_n; ++i) {
    b[i] = ids.try_emplace(new_lines[head + i], static_cast<int>(ids.size())).first->second;
  }

  dtl::Diff<int, std::vector<int>> diff(a, b);
  diff.onHuge();
  diff.compose();

  std::size_t i = head;
  std::size_t j = head;
  bool open = false;
  LineHunk current;
  for (const auto& [elem, info] : diff.getSes().getSequence()) {
    (void)elem;
    if (info.type == dtl::SES_COMMON) {
      if (open) {
        hunks.push_back(current);
        open = false;
      }
      ++i;
      ++j;
      continue;
    }
    if (!open) {
      current = {i, 0, j, 0};
      open = true;
    }
    if (info.type == dtl::SES_DELETE) {
      ++current.old_count;
      ++i;
    } else {
      ++current.new_count;
      ++j;
    }
  }
  if (open) hunks.push_back(current);
  return hunks;
}

namespace {

using Lines = std::vector<std::string_view>;

void append_lines(std::string& out, const Lines& lines, std::size_t from, std::size_t to) {
  for (std::size_t k = from; k < to; ++k) out.append(lines[k]);
}

void append_marker(std::string& out, std::string_view marker) {
  // Text that ends without a newline would otherwise run into the marker.
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  out.append(marker);
  out.push_back('\n');
}

// The lines one side has in place of the base region [start, end), given that side's hunks
// [first, last) inside the region (at least one).
std::pair<std::size_t, std::size_t> side_region(const std::vector<LineHunk>& hunks,
                                                std::size_t first, std::size_t last,
                                                std::size_t start, std::size_t end) {
  const LineHunk& f = hunks[first];
  const LineHunk& l = hunks[last - 1];
  return {f.new_start - (f.old_start - start),
          l.new_start + l.new_count + (end - (l.old_start + l.old_count))};
}

bool same_lines(const Lines& a, std::pair<std::size_t, std::size_t> ra, const Lines& b,
                std::pair<std::size_t, std::size_t> rb) {
  return ra.second - ra.first == rb.second - rb.first &&
         std::equal(a.begin() + static_cast<std::ptrdiff_t>(ra.first),
                    a.begin() + static_cast<std::ptrdiff_t>(ra.second),
                    b.begin() + static_cast<std::ptrdiff_t>(rb.first));
}

}  // namespace

TextMerge merge_texts(std::string_view base, std::string_view mine, std::string_view theirs) {
  const Lines base_lines = split_lines(base);
  const Lines mine_lines = split_lines(mine);
  const Lines theirs_lines = split_lines(theirs);
  const std::vector<LineHunk> ours = diff_lines(base_lines, mine_lines);
  const std::vector<LineHunk> other = diff_lines(base_lines, theirs_lines);

  TextMerge result;
  result.text.reserve(std::max({base.size(), mine.size(), theirs.size()}));
  std::string& out = result.text;
  std::size_t base_pos = 0;
  std::size_t im = 0;
  std::size_t it = 0;
  while (im < ours.size() || it < other.size()) {
    // A region starts at the earlier hunk and takes in every hunk of either side that
    // begins inside it or right at its end.
    const bool mine_first =
        it == other.size() || (im < ours.size() && ours[im].old_start <= other[it].old_start);
    const LineHunk& first = mine_first ? ours[im] : other[it];
    const std::size_t start = first.old_start;
    std::size_t end = first.old_start + first.old_count;
    const std::size_t mine_begin = im;
    const std::size_t theirs_begin = it;
    if (mine_first) {
      ++im;
    } else {
      ++it;
    }
    for (;;) {
      // Taking in a hunk can move the end and bring in a hunk of the other side, so the loop runs
      // until neither list has one that touches. Edits of adjacent lines therefore fall in one
      // region and can conflict.
      if (im < ours.size() && ours[im].old_start <= end) {
        end = std::max(end, ours[im].old_start + ours[im].old_count);
        ++im;
      } else if (it < other.size() && other[it].old_start <= end) {
        end = std::max(end, other[it].old_start + other[it].old_count);
        ++it;
      } else {
        break;
      }
    }

    append_lines(out, base_lines, base_pos, start);
    base_pos = end;
    if (theirs_begin == it) {
      const auto mine_range = side_region(ours, mine_begin, im, start, end);
      append_lines(out, mine_lines, mine_range.first, mine_range.second);
      continue;
    }
    const auto theirs_range = side_region(other, theirs_begin, it, start, end);
    if (mine_begin == im) {
      append_lines(out, theirs_lines, theirs_range.first, theirs_range.second);
      continue;
    }
    const auto mine_range = side_region(ours, mine_begin, im, start, end);
    if (same_lines(mine_lines, mine_range, theirs_lines, theirs_range)) {
      append_lines(out, mine_lines, mine_range.first, mine_range.second);
    } else {
      result.conflicts = true;
      append_marker(out, "<<<<<<< ours");
      append_lines(out, mine_lines, mine_range.first, mine_range.second);
      append_marker(out, "||||||| original");
      append_lines(out, base_lines, start, end);
      append_marker(out, "=======");
      append_lines(out, theirs_lines, theirs_range.first, theirs_range.second);
      append_marker(out, ">>>>>>> theirs");
    }
  }
  // Whatever follows the last region is unchanged on both sides.
  append_lines(out, base_lines, base_pos, base_lines.size());
  return result;
}

}  // namespace facilities::text
