/*
 * Runs single lines of git and LFS progress output through the parser and checks the message and
 * percentage that come out, then checks the rounding of transfer sizes. The updates returned for a
 * line are folded into one comparable value, so a table row can state the whole expectation.
 */
#include "qm2-git/progress_parser.hpp"

#include <gtest/gtest.h>

namespace qm2::git {
namespace {

// The count is kept beside the two values so that a repeated or unexpected update also fails the
// comparison.
struct Parsed {
  std::optional<std::string> message;
  std::optional<int> percent;
  std::size_t count = 0;
  friend bool operator==(const Parsed&, const Parsed&) = default;
};

// If a kind occurs more than once, the last one wins.
Parsed parse(std::string_view line) {
  Parsed p;
  const auto updates = parse_git_progress_line(line);
  p.count = updates.size();
  for (const auto& u : updates) {
    if (auto* m = std::get_if<vcs::ProgressUpdate::Message>(&u.value)) p.message = m->text;
    if (auto* n = std::get_if<vcs::ProgressUpdate::Percent>(&u.value)) p.percent = n->value;
  }
  return p;
}

TEST(ParseGitProgressLine, Table) {
  struct Case {
    std::string line;
    Parsed want;
  };
  // Receiving at 45 percent becomes 46 and resolving at 50 becomes 95, because those phases share
  // one overall scale, while checkout, filter and LFS percentages stay as they are. At 300 percent
  // receiving gives nothing, but filtering at 999 still gives its message. "2.4 kB" ends as "2 B"
  // because that spelling is no known unit, and a rate of zero is left out.
  const Case cases[] = {
      {"remote: Counting objects: 100% (12/12), done.", {"Counting objects", 5, 2}},
      {"Enumerating objects: 12, done.", {std::nullopt, std::nullopt, 0}},
      {"Receiving objects: 300% (3/1)", {std::nullopt, std::nullopt, 0}},
      {"Receiving objects:  45% (9/20)", {"Receiving objects", 46, 2}},
      {"Compressing objects: 100% (3/3)", {"Compressing objects", 10, 2}},
      {"Resolving deltas:  50% (1/2)", {"Resolving deltas", 95, 2}},
      {"Updating files:  40% (2/5)", {"Updating files", 94, 2}},
      {"Checking out files:  50% (1/2)", {"Checking out files", 50, 2}},
      {"Filtering content:  40% (2/5)", {"Filtering content", 40, 2}},
      {"Filtering content: 999% (2/5)", {"Filtering content", std::nullopt, 1}},
      {" Filtering content:  40% (2/5)", {"Filtering content", 40, 2}},
      {"Downloading LFS objects:  50% (1/2), 3.5 MB | 1.2 MB/s",
       {"Downloading LFS objects (1/2) \u00b7 3.5 MB \u00b7 1.2 MB/s", 50, 2}},
      {"Uploading LFS objects: 100% (3/3), 512 B | 0 B/s",
       {"Uploading LFS objects (3/3) \u00b7 512 B", 100, 2}},
      {"Downloading LFS objects:  10% (1/9), 2.4 KB",
       {"Downloading LFS objects (1/9) \u00b7 2 KB", 10, 2}},
      {"Downloading LFS objects:  10% (1/9), 2.4 kB",
       {"Downloading LFS objects (1/9) \u00b7 2 B", 10, 2}},
      {"Downloading LFS objects:  10% (1/9), 2.4.1 MB (2/5)", {std::nullopt, std::nullopt, 0}},
      {"", {std::nullopt, std::nullopt, 0}},
      {"Already up to date.", {std::nullopt, std::nullopt, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.line), c.want) << c.line;
}

TEST(FormatTransferSize, DecimalUnitsWithHalvesToEven) {
  // 2'500 is exactly 2.5 KB and goes to the even 2, as 1.25 MB goes to 1.2. 999'999 rounds up
  // within its unit and does not move on to MB.
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "0 B"},           {999, "999 B"},        {2'500, "2 KB"},
      {999'999, "1000 KB"}, {1'250'000, "1.2 MB"}, {3'500'000'000, "3.5 GB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(format_transfer_size(n), want) << n;
  EXPECT_EQ(size_unit_multiplier("GB"), 1'000'000'000u);
  // An unknown unit counts as single bytes.
  EXPECT_EQ(size_unit_multiplier("KiB"), 1u);
}

}  // namespace
}  // namespace qm2::git
