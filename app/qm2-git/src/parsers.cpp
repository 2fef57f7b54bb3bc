/*
 * Turns the text that git prints into records: commits, changed files, tree entries, working copy
 * status, conflicts, tags and ahead/behind counts. The parsers do not depend on one another's
 * results, and each call starts from nothing. Output is cut into records first and then into
 * fields, and a record with too few fields is skipped so that the others still get through.
 * Numbers go through read_decimal, and in diffs and status an object id of zeros becomes nullopt
 * through oid_unless_zero.
 */
#include "qm2-git/parsers.hpp"

#include <algorithm>
#include <charconv>

#include "qm2-git/binary_detector.hpp"
#include "regex.hpp"
#include "text_util.hpp"

namespace qm2::git {
namespace {

using detail::Regex;
using detail::split_max;
using detail::trim_unicode_space;

// Built on the first call and kept, so a long listing does not compile it again for each line. The
// groups are mode, type, object id, size and path; the size may be "-".
const Regex& tree_line_pattern() {
  static const Regex r(R"(^(\d+) (\S+) ([0-9a-f]+)\s+([\d-]+)\t(.+)$)");
  return r;
}
// Both halves are optional: "[ahead 2]", "[behind 1]" and "[ahead 2, behind 1]" match, and so does
// "[]" with neither group set.
const Regex& ahead_behind_pattern() {
  static const Regex r(R"(\[(?:ahead (\d+))?(?:, )?(?:behind (\d+))?\])");
  return r;
}

// Accepts text only if all of it is one number: "12" gives 12, while "", "-", "12x" and a value
// too large for T give nullopt.
template <class T>
std::optional<T> read_decimal(std::string_view s) {
  // std::from_chars does not take a leading '+', so it is cut off here.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
  } else if (std::is_signed_v<T> && s.starts_with('-')) {
    if (s.size() < 2 || s[1] < '0' || s[1] > '9') return std::nullopt;
  }
  if (s.empty() || s == "-") return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Cuts white space at the end only. The length comes from where the trimmed view ends inside s, so
// trim_unicode_space must return a view into s and not into a copy.
std::string_view trim_end(std::string_view s) {
  const auto t = trim_unicode_space(s);
  if (t.empty()) return {};
  return s.substr(0, static_cast<std::size_t>(t.data() + t.size() - s.data()));
}

// The largest std::size_t as the limit means that the number of pieces is not limited.
std::vector<std::string_view> split_all(std::string_view s, char sep) {
  return split_max(s, sep, static_cast<std::size_t>(-1));
}

// A run of white space counts as one gap, so no empty word comes out, and blank input gives an
// empty list.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' ||
                            s[i] == '\v' || s[i] == '\f'))
      ++i;
    std::size_t j = i;
    while (j < s.size() && !(s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\r' ||
                             s[j] == '\v' || s[j] == '\f'))
      ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

// A record holds, between NULs: id, author, author email, author time, committer, committer email,
// committer time, parents, subject and body. The marker holds NULs too, so records must be cut
// apart before their fields are.
std::vector<vcs::CommitInfo> parse_log_records(std::string_view output) {
  // The length is given because a view made from the literal alone would stop at the leading NUL
  // and be empty.
  static constexpr std::string_view kMarker("\0COMMIT\0", 8);
  std::vector<vcs::CommitInfo> out;
  std::size_t start = 0;
  while (start <= output.size()) {
    auto next = output.find(kMarker, start);
    const auto piece = output.substr(
        start, next == std::string_view::npos ? std::string_view::npos : next - start);
    // After the last piece start goes one past the end, which stops the loop. With size() the loop
    // test would hold forever.
    start = next == std::string_view::npos ? output.size() + 1 : next + kMarker.size();
    if (piece.empty()) continue;
    const auto f = split_max(piece, '\0', 11);
    if (f.size() < 10) continue;
    vcs::CommitInfo c;
    c.id = std::string(trim_unicode_space(f[0]));
    if (c.id.empty()) continue;
    c.author = std::string(f[1]);
    c.author_email = std::string(f[2]);
    // A time that does not parse becomes 0, and the commit is kept.
    c.author_timestamp = read_decimal<std::int64_t>(trim_unicode_space(f[3])).value_or(0);
    c.committer = std::string(f[4]);
    c.committer_email = std::string(f[5]);
    c.committer_timestamp = read_decimal<std::int64_t>(trim_unicode_space(f[6])).value_or(0);
    // The parents share one field: "aaa bbb" gives two, and the blank field of a root commit gives
    // none.
    for (auto& w : words(f[7])) c.parents.push_back(std::move(w));
    std::string_view body = f[9];
    while (body.ends_with('\0')) body.remove_suffix(1);
    if (body.empty()) {
      c.message = std::string(f[8]);
    } else {
      while (body.starts_with('\n')) body.remove_prefix(1);
      // One blank line goes between subject and body, whatever newlines the body began with.
      c.message = std::string(f[8]) + "\n\n" + std::string(body);
    }
    out.push_back(std::move(c));
  }
  return out;
}

// A line holds additions, deletions and path with tabs between them. The "-" counts of a binary
// file do not parse and so become 0.
std::vector<FileChange> parse_numstat(std::string_view output) {
  std::vector<FileChange> out;
  for (auto raw : detail::split_lines(output)) {
    const auto line = trim_end(raw);
    if (line.empty()) continue;
    const auto f = split_max(line, '\t', 3);
    if (f.size() < 3) continue;
    FileChange c;
    c.additions = read_decimal<std::uint32_t>(f[0]).value_or(0);
    c.deletions = read_decimal<std::uint32_t>(f[1]).value_or(0);
    c.path = std::string(f[2]);
    // git writes "-" for both counts of a file it takes as binary.
    c.is_binary = (f[0] == "-" && f[1] == "-") || is_binary_extension(c.path);
    out.push_back(std::move(c));
  }
  return out;
}

// Expects a colon, the two modes, the old and new object id and the status, then a tab and the
// path. Words are taken only from the part before the tab, so spaces in the path do not shift the
// fields.
std::vector<FileChange> parse_raw_diff(std::string_view output) {
  std::vector<FileChange> out;
  for (auto raw : detail::split_lines(output)) {
    const auto line = trim_end(raw);
    if (!line.starts_with(':')) continue;
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    const auto w = words(line.substr(0, tab));
    if (w.size() < 5) continue;
    FileChange c;
    // Only the first letter counts, because renames and copies carry a score: "R100" is read as
    // 'R'. A letter without a case counts as Modified.
    switch (w[4].empty() ? 'M' : w[4][0]) {
      case 'A':
        c.kind.code = ChangeKind::Code::Added;
        break;
      case 'D':
        c.kind.code = ChangeKind::Code::Deleted;
        break;
      case 'R':
        c.kind.code = ChangeKind::Code::Renamed;
        break;
      case 'C':
        c.kind.code = ChangeKind::Code::Copied;
        break;
      default:
        c.kind.code = ChangeKind::Code::Modified;
        break;
    }
    // A deleted file has zeros as its new id, so its old id is used. For other kinds git writes a
    // zero new id when the content is only in the working tree, and that becomes nullopt.
    c.blob_id = oid_unless_zero(c.kind.code == ChangeKind::Code::Deleted ? w[2] : w[3]);
    c.path = std::string(line.substr(tab + 1));
    c.is_binary = is_binary_extension(c.path);
    out.push_back(std::move(c));
  }
  return out;
}

namespace {

// The range from '\t' to '\r' also takes in '\n', '\v' and '\f'.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The fields of one tree-listing line: mode, object id, size and path.
struct TreeLineFields {
  // These are views, not copies, so the text they point to must outlive them.
  std::string_view mode, oid, size, path;
};

// A line of ASCII text only, read the way the line pattern reads it: digits, a space, a word, a
// space, lowercase hex, white space, digits or '-', a tab and the rest. Nothing for any other
// line (trailing white space not yet cut, other text, another shape): the pattern decides those.
std::optional<TreeLineFields> ascii_tree_line(std::string_view line) {
  for (char c : line)
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\n' || c == '\r') return std::nullopt;
  if (line.empty() || is_ascii_space(line.back())) return std::nullopt;
  std::size_t i = 0;
  // Takes the longest run from i on and moves i past it. Stepping back, as a pattern may do, is
  // not needed: each part starts with a character that the run before it cannot contain.
  auto run = [&](auto&& in_run) {
    const std::size_t start = i;
    while (i < line.size() && in_run(line[i])) ++i;
    return line.substr(start, i - start);
  };
  auto take = [&](char c) {
    if (i >= line.size() || line[i] != c) return false;
    ++i;
    return true;
  };
  TreeLineFields f;
  f.mode = run(is_ascii_digit);
  if (f.mode.empty() || !take(' ')) return std::nullopt;
  if (run([](char c) { return !is_ascii_space(c); }).empty() || !take(' ')) return std::nullopt;
  f.oid = run([](char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f'); });
  if (f.oid.empty() || run(is_ascii_space).empty()) return std::nullopt;
  f.size = run([](char c) { return is_ascii_digit(c) || c == '-'; });
  if (f.size.empty() || !take('\t') || i >= line.size()) return std::nullopt;
  f.path = line.substr(i);
  return f;
}

}  // namespace

// Reads lines of mode, type, object id, size and path. "100644 blob 1a2b 12", a tab and
// "src/a.cpp" give a File of size 12 with the name "a.cpp".
std::vector<TreeEntry> parse_tree_listing(std::string_view output) {
  std::vector<TreeEntry> out;
  std::string_view rest = output;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    // Without a further newline nl is npos, and substr then takes all that is left.
    std::string_view raw = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    // Listings are plain ASCII nearly always; the pattern reads every other line.
    auto fields = ascii_tree_line(raw);
    if (!fields) {
      const auto line = trim_end(raw);
      if (line.empty()) continue;
      auto m = tree_line_pattern().match(line);
      if (!m) continue;
      const auto& g = *m;
      fields = TreeLineFields{*g[1], *g[3], *g[4], *g[5]};
    }
    TreeEntry e;
    const auto mode = fields->mode;
    // Modes are compared as text, so the leading zero of "040000" matters. Other modes, that of an
    // executable included, count as File.
    e.kind = mode == "040000"   ? GitEntryKind::Directory
             : mode == "160000" ? GitEntryKind::Submodule
             : mode == "120000" ? GitEntryKind::Symlink
                                : GitEntryKind::File;
    e.oid = std::string(fields->oid);
    // A directory or submodule has "-" as its size, which gives nullopt and not 0.
    e.size = read_decimal<std::uint64_t>(fields->size);
    e.path = std::string(fields->path);
    const std::string_view path = e.path;
    const auto cut = path.find_last_of("/\\");
    const std::string_view last = cut == std::string_view::npos ? path : path.substr(cut + 1);
    // A path that ends in a slash or in ".." has no usable last part, so the whole path serves as
    // the name.
    e.name = std::string((last.empty() || last == "..") ? path : last);
    out.push_back(std::move(e));
  }
  return out;
}

// The '.' of the status format has no case of its own and comes out as Unchanged, like any other
// unlisted letter.
GitFileStatus status_from_code(char letter) {
  using C = GitFileStatus::Code;
  switch (letter) {
    case 'M':
      return {C::Modified, {}};
    case 'A':
      return {C::Added, {}};
    case 'D':
      return {C::Deleted, {}};
    case 'R':
      return {C::Renamed, {}};
    case 'C':
      return {C::Copied, {}};
    case '?':
      return {C::Untracked, {}};
    case '!':
      return {C::Ignored, {}};
    case 'U':
    case 'u':
      return {C::Conflicted, {}};
    default:
      return {C::Unchanged, {}};
  }
}

// The field is "N..." for a path that is not a submodule, else 'S' and three flags. "S.M." gives
// false, true, false.
std::optional<SubmoduleState> parse_submodule_state(std::string_view field) {
  if (field.size() < 4 || field[0] == 'N') return std::nullopt;
  return SubmoduleState{field[1] == 'C', field[2] == 'M', field[3] == 'U'};
}

// Empty text holds no character other than '0' either, so it gives nullopt too.
std::optional<std::string> oid_unless_zero(std::string_view oid) {
  if (oid.find_first_not_of('0') == std::string_view::npos) return std::nullopt;
  return std::string(oid);
}

// Reads porcelain v2 status with NULs between the entries, so a path may hold spaces or newlines.
// The first character tells the type: '#' header, '1' ordinary change, '2' rename or copy, 'u'
// unmerged, '?' untracked, '!' ignored.
WorkingCopyStatus parse_status_v2(std::string_view output) {
  WorkingCopyStatus status;
  const auto entries = split_all(output, '\0');
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto e = entries[i];
    if (e.empty()) continue;
    if (e.starts_with("# branch.head ")) {
      // 14 is the length of the prefix just tested, as 13 is for the object id header below.
      const auto rest = e.substr(14);
      if (rest == "(detached)") {
        status.is_detached = true;
        status.branch.reset();
      } else {
        status.branch = std::string(rest);
      }
      continue;
    }
    if (e.starts_with("# branch.oid ")) {
      status.is_unborn = e.substr(13) == "(initial)";
      continue;
    }
    if (e.starts_with('#') || e.size() == 1) continue;
    // The first letter is the index side, the second the working tree side. A missing letter reads
    // as '.', which means unchanged.
    auto xy = [](std::string_view f, std::size_t k) { return k < f.size() ? f[k] : '.'; };
    if (e.starts_with("? ") || e.starts_with("! ")) {
      const auto code = e[0] == '?' ? GitFileStatus::Code::Untracked : GitFileStatus::Code::Ignored;
      status.entries.push_back(
          {std::string(e.substr(2)), {code, {}}, {code, {}}, std::nullopt, std::nullopt});
    } else if (e.starts_with("1 ")) {
      // After the type come the two letters, the submodule field, three modes, two object ids and
      // the path, so f[5] is the id in HEAD.
      const auto f = split_max(e.substr(2), ' ', 8);
      if (f.size() < 8) continue;
      status.entries.push_back({std::string(f[7]), status_from_code(xy(f[0], 0)),
                                status_from_code(xy(f[0], 1)), parse_submodule_state(f[1]),
                                oid_unless_zero(f[5])});
    } else if (e.starts_with("2 ")) {
      const auto f = split_max(e.substr(2), ' ', 9);
      if (f.size() < 9) continue;
      std::string from;
      // The old path is an entry of its own after this one. Moving i past it keeps the loop from
      // reading that path as a record.
      if (i + 1 < entries.size()) from = std::string(entries[++i]);
      // Only a side marked R or C gets the old path: for "R." the index side is Renamed with it,
      // and the working tree side is Unchanged.
      auto side = [&](char c) {
        if (c == 'R') return GitFileStatus{GitFileStatus::Code::Renamed, from};
        if (c == 'C') return GitFileStatus{GitFileStatus::Code::Copied, from};
        return status_from_code(c);
      };
      status.entries.push_back({std::string(f[8]), side(xy(f[0], 0)), side(xy(f[0], 1)),
                                parse_submodule_state(f[1]), oid_unless_zero(f[5])});
    } else if (e.starts_with("u ")) {
      const auto f = split_max(e.substr(2), ' ', 10);
      if (f.size() < 10) continue;
      const GitFileStatus c{GitFileStatus::Code::Conflicted, {}};
      status.entries.push_back({std::string(f[9]), c, c, std::nullopt, std::nullopt});
    }
  }
  return status;
}

std::vector<ConflictEntry> parse_conflicts(std::string_view output) {
  std::vector<ConflictEntry> out;
  for (auto raw : split_all(output, '\0')) {
    const auto e = trim_unicode_space(raw);
    if (e.size() < 2 || !e.starts_with("u ")) continue;
    const auto f = split_max(e.substr(2), ' ', 10);
    if (f.size() < 10) continue;
    // Any code not tested below, such as "UU", stays BothModified.
    ConflictKind kind = ConflictKind::BothModified;
    if (f[0] == "AA") kind = ConflictKind::BothAdded;
    if (f[0] == "DU") kind = ConflictKind::DeletedByUs;
    if (f[0] == "UD") kind = ConflictKind::DeletedByThem;
    out.push_back({std::string(f[9]), kind});
  }
  return out;
}

std::vector<TagInfo> parse_tag_list(std::string_view output) {
  std::vector<TagInfo> out;
  for (auto line : split_all(output, '\n')) {
    while (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    const auto f = split_max(line, '\t', 8);
    if (f.size() < 8) continue;
    TagInfo t;
    t.name = std::string(f[0]);
    t.is_annotated = f[2] == "tag";
    // An annotated tag is an object of its own, so the id in f[6] is preferred for it when that
    // field is filled.
    t.oid = std::string(t.is_annotated && !f[6].empty() ? f[6] : f[1]);
    // Stays nullopt when it does not parse, unlike commit times, which become 0.
    t.timestamp = read_decimal<std::int64_t>(f[3]);
    auto opt = [](std::string_view s) {
      return s.empty() ? std::nullopt : std::optional<std::string>(std::string(s));
    };
    t.tagger = opt(f[4]);
    t.tagger_email = opt(f[5]);
    t.annotation = opt(f[7]);
    out.push_back(std::move(t));
  }
  return out;
}

// Finds the short hash in the summary that git prints after a commit, such as "[main 1a2b3c4]
// Fix". The result is empty when no line has one.
std::string parse_commit_hash(std::string_view output) {
  for (auto line : detail::split_lines(output)) {
    if (!line.starts_with('[')) continue;
    const auto inside = line.substr(1);
    // A branch name may itself hold ']', so each one is tried as the end. In "[a]b 1a2b3c4] Fix"
    // the first leaves "a", which is too short for a hash, and the second leaves "1a2b3c4" as the
    // last word.
    for (std::size_t close = inside.find(']'); close != std::string_view::npos;
         close = inside.find(']', close + 1)) {
      const auto w = words(inside.substr(0, close));
      if (w.empty()) continue;
      const auto& last = w.back();
      if (last.size() >= 7 && last.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos)
        return last;
    }
  }
  return {};
}

// Makes paths comparable as text: "C:\repo\" and "C:/repo" both become "C:/repo". A path of
// slashes alone becomes empty.
std::string worktree_path_key(std::string_view path) {
  std::string key(path);
  std::replace(key.begin(), key.end(), '\\', '/');
  while (key.ends_with('/')) key.pop_back();
  return key;
}

// Gives nullopt when no bracket matches, as for "[gone]". A side that the text leaves out is not
// assigned.
std::optional<AheadBehind> parse_ahead_behind(std::string_view text) {
  auto m = ahead_behind_pattern().match(text);
  if (!m) return std::nullopt;
  AheadBehind ab;
  if ((*m)[1]) ab.ahead = read_decimal<std::uint32_t>(*(*m)[1]);
  if (m->size() > 2 && (*m)[2]) ab.behind = read_decimal<std::uint32_t>(*(*m)[2]);
  return ab;
}

}  // namespace qm2::git
