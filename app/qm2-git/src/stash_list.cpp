/*
 * Turns text written by git into plain values, and maps sparse checkout settings to a mode and its
 * name. A stash list is read line by line: each line is cut into fields at zero bytes, checked and
 * made into an entry, and a line that does not fit is dropped without ending the list. Apart from
 * that, union_merge_lines resolves text with conflict markers by keeping the lines of both sides.
 */
#include "qm2-git/stash_list.hpp"

#include <charconv>
#include <set>

#include "qm2-git/sparse_mode.hpp"
#include "text_util.hpp"

namespace qm2::git {
namespace {

// from_chars accepts no plus sign, so one is removed first. The whole text must be used up: "+5"
// gives 5, while "12x" and a number over 64 bits give nothing.
std::optional<std::uint64_t> read_unsigned(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Bad input gives 0 and no error, so that an unreadable time does not cost the whole stash entry.
std::int64_t read_signed_or_zero(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s == "-") return 0;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

bool marker(std::string_view line, char c) {
  const std::string run(7, c);
  if (!line.starts_with(run)) return false;
  const auto rest = line.substr(7);
  // A marker is exactly seven characters, then the line's end or a space and a label. For '=' no
  // label is allowed, so a row of eight '=' or "======= x" stays ordinary text.
  return rest.empty() || (c != '=' && rest.starts_with(' '));
}

}  // namespace

std::string_view sparse_mode_text(SparseMode mode) {
  switch (mode) {
    case SparseMode::disabled:
      return "disabled";
    case SparseMode::cone:
      return "cone";
    case SparseMode::noncone:
      return "noncone";
  }
  return "disabled";
}

SparseMode sparse_mode_from(bool cone_configured,
                            const std::optional<std::vector<std::string>>& patterns) {
  // Without patterns the mode is disabled, even when cone is configured.
  if (!patterns || patterns->empty()) return SparseMode::disabled;
  return cone_configured ? SparseMode::cone : SparseMode::noncone;
}

std::optional<StashListEntry> parse_stash_line(std::string_view line) {
  std::vector<std::string_view> f;
  // At most four cuts are made, so a further zero byte stays in the fifth field. The third field,
  // f[2], must be there but is not read.
  while (f.size() < 4) {
    const auto at = line.find('\0');
    if (at == std::string_view::npos) break;
    f.push_back(line.substr(0, at));
    line.remove_prefix(at + 1);
  }
  f.push_back(line);
  if (f.size() < 5) return std::nullopt;
  const auto name = f[0];
  // "stash@{" is 7 characters and "}" one, so 9 is the shortest name with a digit. "stash@{12}"
  // has 10, and the cut from 7 of length 2 gives "12".
  if (name.size() < 9 || !name.starts_with("stash@{") || !name.ends_with('}')) return std::nullopt;
  const auto index = read_unsigned(name.substr(7, name.size() - 8));
  if (!index) return std::nullopt;
  StashListEntry e;
  e.index = *index;
  const auto subject = f[1];
  std::optional<std::string_view> rest;
  std::string_view prefix;
  // "WIP on main: 1a2b3c4 Fix" gives the branch "main" and the message "1a2b3c4 Fix".
  if (subject.starts_with("WIP on ")) {
    rest = subject.substr(7);
    prefix = "WIP on ";
  } else if (subject.starts_with("On ")) {
    rest = subject.substr(3);
    prefix = "On ";
  }
  // The whole subject is the fallback message. It stays when no known prefix is found, with the
  // branch unset, and when no ": " follows the branch.
  e.message = std::string(subject);
  if (rest) {
    const auto colon = rest->find(':');
    const auto branch = rest->substr(0, colon);
    e.branch = std::string(branch);
    const std::string full = std::string(prefix) + std::string(branch) + ": ";
    if (subject.starts_with(full)) e.message = std::string(subject.substr(full.size()));
  }
  e.timestamp = read_signed_or_zero(detail::trim_unicode_space(f[3]));
  const auto parents = detail::trim_unicode_space(f[4]);
  // A stash commit's first parent is the commit it was made on. With a single parent nothing is
  // found and the cut takes the whole text.
  const auto space = parents.find_first_of(" \t\n\r\f\v");
  e.base_commit = std::string(parents.substr(0, space));
  return e;
}

std::vector<StashListEntry> parse_stash_list(std::string_view output) {
  std::vector<StashListEntry> out;
  for (auto line : detail::split_lines(output)) {
    if (line.empty()) continue;
    if (auto e = parse_stash_line(line)) out.push_back(std::move(*e));
  }
  return out;
}

std::vector<std::string> non_empty_lines(std::string_view text) {
  std::vector<std::string> out;
  for (auto line : detail::split_lines(text)) {
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

// Seven digits or more, in either case; there is no upper limit.
bool is_hex_hash(std::string_view text) {
  return text.size() >= 7 &&
         text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// "<<<<<<< a", "x", "y", "=======", "y", "z", ">>>>>>> b" becomes "x\ny\nz\n".
std::string union_merge_lines(std::string_view text) {
  std::vector<std::string_view> kept;
  std::set<std::string_view> seen;
  // True between a "|||||||" line and the next "=======": the common ancestor's text, which
  // belongs to neither side, is left out.
  bool in_base = false;
  for (auto line : detail::split_lines(text)) {
    if (in_base) {
      if (marker(line, '=')) in_base = false;
      continue;
    }
    if (marker(line, '<') || marker(line, '>') || marker(line, '=')) continue;
    if (marker(line, '|')) {
      in_base = true;
      continue;
    }
    // A line is kept once, at its first place, and this holds for the whole text and not only
    // inside a conflict. The views point into `text`, so nothing is copied until the join.
    if (seen.insert(line).second) kept.push_back(line);
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out.push_back('\n');
    out += kept[i];
  }
  // Also covers empty input, which gives a single "\n".
  if (!out.ends_with('\n')) out.push_back('\n');
  return out;
}

}  // namespace qm2::git
