/*
 * Works out from the state files in a git folder which operation is half done, and describes it
 * with its branches, commit, steps and conflicting paths. detect_in_progress is the entry: it
 * tests the state files in a fixed order, and the first match decides the type. The small readers
 * beneath it turn a missing or unreadable file into an empty string or zero, so a partly written
 * state still gives a result. conflict_side_revs then maps the detected type to the two revisions
 * to compare for a conflict.
 */
#include "qm2-git/in_progress.hpp"

#include <charconv>
#include <fstream>
#include <sstream>

#include "facilities/text/utf8_lossy.hpp"
#include "text_util.hpp"

namespace qm2::git {
namespace {

namespace fs = std::filesystem;
using detail::trim_unicode_space;

// True for folders as well as files, which the rebase and sequencer checks rely on. The error_code
// overload does not throw on a file system error, so such an error counts as absent.
bool state_file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

// Gives an empty string for a file that is missing, empty or not valid UTF-8, so callers cannot
// tell these apart.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  if (!facilities::text::is_valid_utf8(s)) return {};
  return s;
}

std::string trimmed(const fs::path& p) { return std::string(trim_unicode_space(read_text(p))); }

// The whole trimmed text must be one number: "+3\n" gives 3, while "3x", "-1", an overflowing
// value or a missing file gives 0.
std::uint32_t read_step_number(const fs::path& p) {
  const std::string text = read_text(p);  // the view below must not outlive it
  std::string_view t = trim_unicode_space(text);
  // from_chars does not accept a leading plus, so one is taken off first.
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return 0;
  std::uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || ptr != t.data() + t.size()) return 0;
  return v;
}

std::uint32_t count_nonblank_lines(const fs::path& p) {
  const std::string text = read_text(p);
  std::uint32_t n = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    // The last line may lack a newline. Ending it at text.size() puts start one past the size,
    // which stops the loop.
    if (nl == std::string::npos) nl = text.size();
    if (!trim_unicode_space(std::string_view(text).substr(start, nl - start)).empty()) ++n;
    start = nl + 1;
  }
  return n;
}

std::string first8(std::string_view s) { return std::string(s.substr(0, 8)); }

bool conflicted(const GitFileStatus& s) { return s.code == GitFileStatus::Code::Conflicted; }

}  // namespace

std::vector<std::string> collect_conflict_paths(const std::vector<StatusEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    if (conflicted(e.index_status) || conflicted(e.worktree_status))
      out.push_back(facilities::text::utf8_lossy(e.path));
  }
  return out;
}

// "ref: refs/heads/" is 16 characters, so "ref: refs/heads/feature/x" gives "feature/x". A
// detached HEAD holds a commit hash, which is cut to eight characters.
std::string current_branch_name(const fs::path& git_dir) {
  const std::string head = trimmed(git_dir / "HEAD");
  if (head.starts_with("ref: refs/heads/")) return head.substr(16);
  return first8(head);
}

// Prefers the names quoted in the first line of the message and falls back to shortened hashes
// from merge_head, which has one line for each merged commit.
std::string merge_source_name(std::string_view merge_head, std::string_view merge_msg) {
  std::vector<std::string> heads;
  for (auto line : detail::split_lines(merge_head)) {
    const auto t = trim_unicode_space(line);
    if (!t.empty()) heads.emplace_back(t);
  }
  const auto lines = detail::split_lines(merge_msg);
  const std::string_view message =
      lines.empty() ? std::string_view() : trim_unicode_space(lines[0]);
  if (heads.size() >= 2) {
    std::vector<std::string> names;
    // "Merge branches 'a' and 'b'" gives "a, b": each turn takes the text between two quotes and
    // drops it from rest. An unpaired quote ends the scan.
    if (message.starts_with("Merge branches ")) {
      std::string_view rest = message.substr(15);
      for (;;) {
        const auto open = rest.find('\'');
        if (open == std::string_view::npos) break;
        const auto close = rest.find('\'', open + 1);
        if (close == std::string_view::npos) break;
        names.emplace_back(rest.substr(open + 1, close - open - 1));
        rest.remove_prefix(close + 1);
      }
    }
    if (names.empty()) {
      for (const auto& h : heads) names.push_back(first8(h));
    }
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
    return out;
  }
  std::optional<std::string_view> rest;
  if (message.starts_with("Merge remote-tracking branch '")) {
    rest = message.substr(30);
  } else if (message.starts_with("Merge branch '")) {
    rest = message.substr(14);
  }
  if (rest) {
    const auto quote = rest->find('\'');
    if (quote != std::string_view::npos) return std::string(rest->substr(0, quote));
  }
  // Reached when the message has neither known prefix or lacks the closing quote, for example
  // after the user rewrote it.
  return heads.empty() ? std::string() : first8(heads[0]);
}

std::pair<std::uint32_t, std::uint32_t> sequencer_steps(const fs::path& git_dir) {
  const auto seq = git_dir / "sequencer";
  if (!state_file_exists(seq)) return {1, 1};
  const auto done = count_nonblank_lines(seq / "done");
  const auto todo = count_nonblank_lines(seq / "todo");
  if (done == 0 && todo == 0) return {1, 1};
  return {done + 1, done + todo + 1};
}

InProgressOperation detect_in_progress(const fs::path& git_dir,
                                       const std::vector<StatusEntry>& entries) {
  using T = InProgressOperation::Type;
  InProgressOperation op;
  // Filled in before the type is known, because every return below hands it on and the last one
  // decides by it.
  op.conflict_paths = collect_conflict_paths(entries);
  if (state_file_exists(git_dir / "MERGE_HEAD")) {
    op.type = T::Merge;
    const auto head = read_text(git_dir / "MERGE_HEAD");
    const auto msg = read_text(git_dir / "MERGE_MSG");
    op.target_branch = current_branch_name(git_dir);
    op.source_branch = merge_source_name(head, msg);
    return op;
  }
  const fs::path folders[] = {git_dir / "rebase-merge", git_dir / "rebase-apply"};
  if (state_file_exists(folders[0]) || state_file_exists(folders[1])) {
    op.type = T::Rebase;
    // The first folder with a non-empty head-name wins, so rebase-merge goes before rebase-apply.
    // In a rebase the source is the branch being moved and the target is what it moves onto.
    for (const auto& f : folders) {
      auto name = trimmed(f / "head-name");
      if (name.empty()) continue;
      op.source_branch = name.starts_with("refs/heads/") ? name.substr(11) : name;
      break;
    }
    if (op.source_branch.empty()) op.source_branch = current_branch_name(git_dir);
    for (const auto& f : folders) {
      if (auto onto = trimmed(f / "onto_name"); !onto.empty()) {
        op.target_branch = onto;
        break;
      }
    }
    // A separate pass, so that a readable onto_name in either folder beats a hash in the other.
    if (op.target_branch.empty()) {
      for (const auto& f : folders) {
        if (auto onto = trimmed(f / "onto"); !onto.empty()) {
          op.target_branch = first8(onto);
          break;
        }
      }
    }
    // Both files of a pair must exist, so step and total come from the same folder. If neither
    // pair is complete, the two fields keep their defaults.
    if (state_file_exists(folders[0] / "msgnum") && state_file_exists(folders[0] / "end")) {
      op.current_step = read_step_number(folders[0] / "msgnum");
      op.total_steps = read_step_number(folders[0] / "end");
    } else if (state_file_exists(folders[1] / "next") && state_file_exists(folders[1] / "last")) {
      op.current_step = read_step_number(folders[1] / "next");
      op.total_steps = read_step_number(folders[1] / "last");
    }
    return op;
  }
  for (const auto& [file, type] :
       {std::pair{"CHERRY_PICK_HEAD", T::CherryPick}, std::pair{"REVERT_HEAD", T::Revert}}) {
    if (!state_file_exists(git_dir / file)) continue;
    op.type = type;
    op.commit_sha = trimmed(git_dir / file);
    std::tie(op.current_step, op.total_steps) = sequencer_steps(git_dir);
    return op;
  }
  // Conflicts in the index with no state file to explain them are reported as Stale.
  op.type = op.conflict_paths.empty() ? T::None : T::Stale;
  return op;
}

std::optional<ConflictSideRevs> conflict_side_revs(const InProgressOperation& op) {
  using T = InProgressOperation::Type;
  switch (op.type) {
    case T::Merge:
      return ConflictSideRevs{"HEAD", "MERGE_HEAD"};
    case T::Rebase:
      // The order is turned round against a merge: during a rebase HEAD stands on the new base,
      // and REBASE_HEAD is the commit being replayed.
      return ConflictSideRevs{"REBASE_HEAD", "HEAD"};
    case T::CherryPick:
      return ConflictSideRevs{"HEAD", "CHERRY_PICK_HEAD"};
    case T::Revert:
      // Undoing a commit brings back what its parent held, so the other side is the parent of
      // REVERT_HEAD.
      return ConflictSideRevs{"HEAD", "REVERT_HEAD~1"};
    default:
      return std::nullopt;
  }
}

}  // namespace qm2::git
