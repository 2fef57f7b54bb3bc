/*
 * Settles merge conflicts path by path, and can also put a path back into conflict.
 * take_conflict_side writes the chosen side from a given blob or from the index stage and then
 * stages it; a side without the file leads to removal. mark_path_unresolved goes the other way: it
 * drops the index entry, feeds the base, ours and theirs ids back as stages 1 to 3, and merges the
 * three blobs into the working file. Both refuse a path that fails the working-tree check before
 * they change the index.
 */
#include "qm2-git/provider/conflicts.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "../text_util.hpp"
#include "common.hpp"
#include "qm2-git/git_error.hpp"
#include "qm2-git/lfs.hpp"
#include "qm2-logging/command_run.hpp"
#include "qm2-logging/event.hpp"
#include "worktree_files.hpp"

namespace qm2::git {

using namespace provider_detail;
using detail::trim_unicode_space;

namespace {

// The error_code overload keeps a failed lookup from throwing; it simply counts as false. The same
// holds for exists_file.
bool is_dir(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}
bool exists_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

VcsErrorKind unsafe_path_error(std::string_view path, const std::string& why) {
  return message_error("refused the working-tree path \"" + std::string(path) + "\": " + why);
}

// Turns the plain reason given by checked_worktree_path into an error that names the path, so that
// callers can pass it straight on.
std::expected<std::filesystem::path, VcsErrorKind> worktree_target(const GitRepoHandles& repo,
                                                                   std::string_view path) {
  auto p = checked_worktree_path(repo.repo_dir, path);
  if (!p) return std::unexpected(unsafe_path_error(path, p.error()));
  return *p;
}

// Adding a conflicted path replaces its stages 1 to 3 with one ordinary entry, which is what tells
// git the conflict is resolved. The "--" keeps a path that begins with a dash from being read as
// an option.
std::expected<void, VcsErrorKind> stage_path(const GitRepoHandles& repo, std::string_view path,
                                             const vcs::CancelToken& token) {
  auto out = run(make_literal(repo, {"add", "--", std::string(path)}, GitLockMode::Locked), token);
  if (!out) return std::unexpected(check_git_output(std::move(out.error())));
  return {};
}

// Which conflict stages the index holds for one path: 1 is the common ancestor, 2 is ours and 3 is
// theirs. An unset flag means that version has no file there, for example because that side
// deleted it.
struct Stages {
  bool base = false, ours = false, theirs = false;
};

// A stage number as git prints it: decimal digits after an optional "+".
std::optional<unsigned> stage_number(std::string_view word) {
  if (word.starts_with('+')) word.remove_prefix(1);
  // Nine digits give at most 999999999, which fits a 32-bit unsigned, so the sum below cannot
  // overflow.
  if (word.empty() || word.size() > 9) return std::nullopt;
  unsigned n = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}

// A failed listing is an error, never "no stage": read as absent, the stage to keep would have
// the path taken out of the index and its working file deleted.
std::expected<Stages, VcsErrorKind> read_stages(const GitRepoHandles& repo, std::string_view path,
                                                const vcs::CancelToken& token) {
  Stages s;
  auto out = run(make_literal(repo, {"ls-files", "--stage", "--", std::string(path)},
                              GitLockMode::LockedReadOnly),
                 token);
  if (!out) return std::unexpected(check_git_output(std::move(out.error())));
  for (auto line : detail::split_lines(out->stdout_text)) {
    // A line reads "mode id stage", a tab, then the path. Only the part before the tab is split,
    // so blanks in a path add no words. Without a tab, find gives npos and the whole line is
    // taken.
    const auto tab = line.find('\t');
    const auto head = line.substr(0, tab);
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < head.size()) {
      while (i < head.size() && std::isspace(static_cast<unsigned char>(head[i]))) ++i;
      std::size_t j = i;
      while (j < head.size() && !std::isspace(static_cast<unsigned char>(head[j]))) ++j;
      if (j > i) words.push_back(head.substr(i, j - i));
      i = j;
    }
    if (words.size() < 3) continue;
    const auto stage = stage_number(words[2]);
    // Stage 0 is an ordinary, resolved entry and sets no flag, so a path without a conflict comes
    // back with all three false. A word that is not a number gives nullopt, which equals none of
    // these.
    if (stage == 1u) s.base = true;
    if (stage == 2u) s.ours = true;
    if (stage == 3u) s.theirs = true;
  }
  return s;
}

}  // namespace

std::string_view conflict_side_name(ConflictSide side) {
  return side == ConflictSide::Current ? "Current" : "Incoming";
}

// The inverse of conflict_side_name. The match is exact, so "current" in lower case is refused,
// and the two functions must change together.
std::optional<ConflictSide> parse_conflict_side(std::string_view text) {
  if (text == "Current") return ConflictSide::Current;
  if (text == "Incoming") return ConflictSide::Incoming;
  return std::nullopt;
}

// Accepts 40 digits (SHA-1) or 64 (SHA-256), in either letter case. Abbreviated ids and names such
// as "HEAD" are refused, which mark_path_unresolved needs before it writes ids into index records.
bool is_full_object_id(std::string_view oid) {
  if (oid.size() != 40 && oid.size() != 64) return false;
  for (char c : oid)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Git keeps its rebase state in one of two folders, depending on which backend does the work, so
// both are looked for. If the git folder cannot be found, the answer is false.
bool is_rebase_in_progress(const GitRepoHandles& repo, const vcs::CancelToken& token) {
  const auto dir = git_dir(repo, token);
  if (!dir) return false;
  return is_dir(*dir / "rebase-merge") || is_dir(*dir / "rebase-apply");
}

std::expected<void, VcsErrorKind> checkout_conflict_side(const GitRepoHandles& repo,
                                                         std::string_view flag,
                                                         std::string_view path,
                                                         const vcs::CancelToken& token) {
  // The flag stands before "--", where git would take other text as an option or a revision, so
  // only the two known values are let through.
  if (flag != "--ours" && flag != "--theirs")
    return std::unexpected(message_error("unknown conflict side flag: " + std::string(flag)));
  auto out = run(make_literal(repo, {"checkout", std::string(flag), "--", std::string(path)},
                              GitLockMode::Locked),
                 token);
  if (!out) return std::unexpected(check_git_output(std::move(out.error())));
  return {};
}

// The index entry goes first and the file second: if git refuses, the working file is still there.
// Used when the side to keep has no such file.
std::expected<void, VcsErrorKind> untrack_and_remove_path(const GitRepoHandles& repo,
                                                          std::string_view path,
                                                          const vcs::CancelToken& token) {
  auto out = run(
      make_literal(repo, {"rm", "--cached", "--", std::string(path)}, GitLockMode::Locked), token);
  if (!out) return std::unexpected(check_git_output(std::move(out.error())));
  // Only a path inside the working tree is deleted; a link is never followed.
  if (auto target = checked_worktree_path(repo.repo_dir, path)) {
    // A file that is already gone makes lstat fail and is skipped, and a directory stays where it
    // is; in both cases the call still succeeds.
    struct stat st {};
    if (::lstat(target->c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(target->c_str());
  }
  return {};
}

// Swaps an LFS pointer in the working tree for the content it names, if the local store has it.
// This is best effort: at the first thing missing the function returns and leaves the file as it
// is, and callers are told nothing.
void restore_lfs_content(const std::filesystem::path& repo_dir, std::string_view path) {
  // Only the attributes file at the top of the repository is consulted, and one that cannot be
  // read counts as empty.
  const auto attributes = read_regular_file(repo_dir / ".gitattributes").value_or(std::string());
  if (!is_lfs_tracked(parse_lfs_attributes(attributes), std::filesystem::path(std::string(path))))
    return;
  const auto target = checked_worktree_path(repo_dir, path);
  if (!target) return;
  const auto bytes = read_regular_file(*target);
  if (!bytes) return;
  const auto pointer = parse_lfs_pointer(*bytes);
  if (!pointer) return;
  // Only 64 lower-case hex digits name a store file: any other id could climb out of it.
  const auto object = lfs_object_path(repo_dir, pointer->oid);
  if (!object) return;
  const auto content = read_regular_file(*object);
  if (!content) return;
  (void)write_file_replacing(*target, *content, false);
}

// Returns the object's stored bytes. cat-file -p applies no checkout filters, so a file kept in
// LFS comes back as its pointer text, not as the large content.
std::expected<std::string, VcsErrorKind> read_git_object(const GitRepoHandles& repo,
                                                         std::string_view object,
                                                         const vcs::CancelToken& token) {
  if (option_like(object)) return std::unexpected(option_like_revision_error(object));
  auto out = run_git_command_bytes(
      make(repo, {"cat-file", "-p", std::string(object)}, GitLockMode::Unlocked), token);
  if (!out) return std::unexpected(std::move(out.error()));
  return std::move(out->stdout_bytes);
}

std::expected<void, VcsErrorKind> write_blob_to_worktree(const GitRepoHandles& repo,
                                                         std::string_view oid,
                                                         std::string_view path,
                                                         const vcs::CancelToken& token) {
  // The path is checked before git is asked, and the blob is read completely before the file is
  // touched, so a refused path or a failed read leaves the working file unchanged.
  auto target = worktree_target(repo, path);
  if (!target) return std::unexpected(std::move(target.error()));
  auto bytes = read_git_object(repo, oid, token);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (auto ec = write_file_replacing(*target, *bytes, true)) return std::unexpected(io_error(ec));
  // A parent created through a link that appeared meanwhile is caught on the next check.
  return {};
}

// Works through the paths in order and stops at the first failure, so the paths before it are
// already resolved when an error is returned. For each path the side comes from the caller's blob
// ids if the map has an entry, and from the index stages otherwise.
std::expected<void, VcsErrorKind> take_conflict_side(const GitRepoHandles& repo,
                                                     const std::vector<std::string>& paths,
                                                     ConflictSide side, const BlobsByPath* blobs) {
  const vcs::CancelToken token;
  // Keeping a side never starts or ends a rebase: one look serves every path.
  std::optional<bool> rebase_state;
  for (const auto& path : paths) {
    std::optional<FrontendBlobs> entry;
    if (blobs) {
      if (auto it = blobs->find(path); it != blobs->end()) entry = it->second;
    }
    // Refused here, for both branches, because untrack_and_remove_path merely skips the deletion
    // for such a path after git has already changed the index.
    if (auto target = checked_worktree_path(repo.repo_dir, path); !target)
      return std::unexpected(unsafe_path_error(path, target.error()));
    std::expected<void, VcsErrorKind> step;
    if (entry) {
      // Given ids are taken as labelled: Current is ours and Incoming is theirs. The swap for a
      // rebase further down concerns git's own flags only.
      const auto& oid = side == ConflictSide::Current ? entry->ours_oid : entry->theirs_oid;
      if (oid) {
        step = write_blob_to_worktree(repo, *oid, path, token);
        if (step) step = stage_path(repo, path, token);
      } else {
        // An entry without an id for the chosen side means that side has no file, so keeping the
        // side means removing the path. This differs from having no entry at all, which sends the
        // path to the index lookup.
        step = untrack_and_remove_path(repo, path, token);
      }
    } else {
      if (!rebase_state) rebase_state = is_rebase_in_progress(repo, token);
      // In a rebase git's "ours" is the branch being rebased onto and "theirs" is the user's
      // replayed commit, so the sides swap. Current without a rebase gives false == false, so
      // --ours; Current in a rebase gives false == true, so --theirs. Incoming gets the opposite
      // flag in both cases.
      const bool ours = (side == ConflictSide::Incoming) == *rebase_state;
      const auto stages = read_stages(repo, path, token);
      if (!stages) return std::unexpected(stages.error());
      // Checking out a stage that does not exist would fail, so the stage is looked up first and
      // its absence is treated as a deletion on that side.
      if (ours ? stages->ours : stages->theirs) {
        step = checkout_conflict_side(repo, ours ? "--ours" : "--theirs", path, token);
        if (step) {
          // Has to come after the checkout, which may just have written an LFS pointer into the
          // working file.
          restore_lfs_content(repo.repo_dir, path);
          step = stage_path(repo, path, token);
        }
      } else {
        step = untrack_and_remove_path(repo, path, token);
      }
    }
    if (!step) return step;
  }
  return {};
}

// Asks git for "revision:path", for example "HEAD:art/a.txt", which names the blob of that file in
// that revision. nullopt covers both a revision without the file and a failed run, so callers
// cannot tell the two apart.
std::optional<std::string> resolve_blob_at(const GitRepoHandles& repo, std::string_view revision,
                                           std::string_view path, const vcs::CancelToken& token) {
  // The revision begins the combined argument, so its first character alone decides whether git
  // could read that argument as an option.
  if (option_like(revision)) return std::nullopt;
  auto out =
      run(make(repo, {"rev-parse", "--verify", std::string(revision) + ":" + std::string(path)},
               GitLockMode::Unlocked),
          token);
  if (!out) return std::nullopt;
  const auto t = trim_unicode_space(out->stdout_text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Finds the three blobs from the operation git has in progress, not from the index, so it still
// works once the stages have been replaced by a resolved entry. Ids that cannot be found stay
// unset; with no operation in progress only ours is looked up.
BlobTriple resolve_conflict_sides(const GitRepoHandles& repo, std::string_view path,
                                  const vcs::CancelToken& token) {
  enum class Origin { Merge, CherryPick, Revert, None };
  Origin origin = Origin::None;
  std::string theirs_rev;
  if (const auto dir = git_dir(repo, token)) {
    if (exists_file(*dir / "MERGE_HEAD")) {
      origin = Origin::Merge;
      theirs_rev = "MERGE_HEAD";
    } else if (exists_file(*dir / "CHERRY_PICK_HEAD")) {
      origin = Origin::CherryPick;
      theirs_rev = "CHERRY_PICK_HEAD";
    } else if (exists_file(*dir / "REVERT_HEAD")) {
      origin = Origin::Revert;
    } else {
      for (const char* folder : {"rebase-merge", "rebase-apply"}) {
        if (!is_dir(*dir / folder)) continue;
        // A stopped rebase records the commit it was applying here. That commit is then treated
        // like the other side of a merge. If neither folder yields an id, the origin stays None.
        const auto text = read_regular_file(*dir / folder / "stopped-sha").value_or("");
        const auto sha = trim_unicode_space(text);
        if (!sha.empty()) {
          origin = Origin::Merge;
          theirs_rev = std::string(sha);
          break;
        }
      }
    }
  }
  BlobTriple t;
  t.ours_oid = resolve_blob_at(repo, "HEAD", path, token);
  switch (origin) {
    case Origin::Merge: {
      t.theirs_oid = resolve_blob_at(repo, theirs_rev, path, token);
      // The revision may be text read from the stopped-sha file. resolve_blob_at makes this check
      // for itself, but merge-base takes the text as an argument of its own.
      if (option_like(theirs_rev)) break;
      auto base = run(make(repo, {"merge-base", "HEAD", theirs_rev}, GitLockMode::Unlocked), token);
      if (base) {
        const auto b = trim_unicode_space(base->stdout_text);
        // b is a view into the output held by base, so it must be used while base is alive.
        if (!b.empty()) t.base_oid = resolve_blob_at(repo, b, path, token);
      }
      break;
    }
    // Picking a commit replays the change from its parent to itself, so the parent is the base and
    // the commit is theirs.
    case Origin::CherryPick:
      t.theirs_oid = resolve_blob_at(repo, "CHERRY_PICK_HEAD", path, token);
      t.base_oid = resolve_blob_at(repo, "CHERRY_PICK_HEAD~1", path, token);
      break;
    // A revert applies the same change backwards, so the roles turn round: the reverted commit is
    // the base and its parent is theirs.
    case Origin::Revert:
      t.theirs_oid = resolve_blob_at(repo, "REVERT_HEAD~1", path, token);
      t.base_oid = resolve_blob_at(repo, "REVERT_HEAD", path, token);
      break;
    case Origin::None:
      break;
  }
  return t;
}

// Rebuilds the working file, conflict markers included, by running a three-way merge over the
// blobs in temporary files. A blob without an id takes part as an empty text. The working file is
// written only after the merge has succeeded.
std::expected<void, VcsErrorKind> regenerate_conflict_file(const GitRepoHandles& repo,
                                                           std::string_view path,
                                                           const BlobTriple& blobs,
                                                           const vcs::CancelToken& token) {
  auto target = worktree_target(repo, path);
  if (!target) return std::unexpected(std::move(target.error()));
  std::string contents[3];  // base, ours, theirs
  const std::optional<std::string>* ids[3] = {&blobs.base_oid, &blobs.ours_oid, &blobs.theirs_oid};
  for (int i = 0; i < 3; ++i) {
    if (!*ids[i]) continue;
    auto bytes = read_git_object(repo, **ids[i], token);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    contents[i] = std::move(*bytes);
  }
  std::error_code ec;
  const auto tmp_dir = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(io_error(ec));
  // Git opens these files by path, so the vector has to live until the merge has run.
  std::vector<OwnedTempFile> files;
  // merge-file takes the current file, then the base, then the other one, while contents is
  // ordered base, ours, theirs. Hence the order 1, 0, 2, which makes files[0] ours.
  for (int i : {1, 0, 2}) {  // ours, base, theirs
    auto f = create_temp_file(tmp_dir, ".tmp", "", contents[i]);
    if (!f) return std::unexpected(io_error(f.error()));
    files.push_back(std::move(*f));
  }
  // For "art/a.txt" the three labels become "a.txt", "a.txt.base" and "a.txt.theirs"; they are the
  // names shown beside the conflict markers.
  std::string label = std::filesystem::path(std::string(path)).filename().string();
  if (label.empty()) label = "ours";
  auto cmd = make(
      repo,
      {"merge-file", "--stdout", "-L" + label, "-L" + label + ".base", "-L" + label + ".theirs",
       files[0].path().native(), files[1].path().native(), files[2].path().native()},
      GitLockMode::Unlocked);
  std::vector<std::uint32_t> codes;
  // merge-file exits with the number of conflicts, capped at 127, so these codes mean a usable
  // result with markers. A real failure gives a code above that range and remains an error.
  for (std::uint32_t c = 1; c <= 127; ++c) codes.push_back(c);
  cmd = git_command_allow_exit_codes(std::move(cmd), codes);
  auto out = run_git_command_bytes(std::move(cmd), token);
  if (!out) return std::unexpected(check_git_output(std::move(out.error())));
  if (auto werr = write_file_replacing(*target, out->stdout_bytes, false))
    return std::unexpected(io_error(werr));
  return {};
}

// Reopens the conflict on a path, in the index and in the working file. The blob ids come from the
// caller or, if none are given, from the operation in progress.
std::expected<void, VcsErrorKind> mark_path_unresolved(const GitRepoHandles& repo,
                                                       std::string_view path,
                                                       const std::optional<FrontendBlobs>& blobs) {
  // This check and the ones on the path and the ids come before the first git command that writes,
  // so a refusal leaves the index as it was.
  if (path.find_first_of("\t\n") != std::string_view::npos) {
    std::string text =
        "mark_unresolved: path contains tab or newline, which would break update-index "
        "--index-info: ";
    logging::append_debug_quoted(text, path);
    return std::unexpected(message_error(std::move(text)));
  }
  if (auto target = checked_worktree_path(repo.repo_dir, path); !target)
    return std::unexpected(unsafe_path_error(path, target.error()));
  const vcs::CancelToken token;
  BlobTriple triple;
  if (blobs) {
    // An id becomes an index line: anything but a full hex id could add entries of its own.
    for (const auto* id : {&blobs->base_oid, &blobs->ours_oid, &blobs->theirs_oid}) {
      if (*id && !is_full_object_id(**id))
        return std::unexpected(message_error("mark_unresolved: not an object id: " + **id));
    }
    triple = *blobs;
  } else {
    triple = resolve_conflict_sides(repo, path, token);
  }
  // The path's present entry has to go before the higher stages are added. The path may have no
  // entry to remove, so a failure is only traced and the work goes on.
  auto removed = run(
      make_literal(repo, {"rm", "--cached", "--", std::string(path)}, GitLockMode::Locked), token);
  if (!removed) {
    logging::emit("git", logging::Level::Trace,
                  {{"message", "rm --cached before update-index --index-info: ignored"},
                   {"path", std::string(path)},
                   {"error", vcs::display_vcs_error(removed.error())}});
  }
  std::string input;
  const std::pair<char, const std::optional<std::string>*> stages[] = {
      {'1', &triple.base_oid}, {'2', &triple.ours_oid}, {'3', &triple.theirs_oid}};
  for (const auto& [stage, id] : stages) {
    if (!*id) continue;
    // One record is "100644", the id and the stage, then a tab and the path. The mode is fixed, so
    // the stages are recorded as regular, non-executable files.
    input += "100644 " + **id + " " + stage + "\t" + std::string(path);
    // Ends the record as -z requires. It is pushed as a character because appending the literal
    // "\0" would add nothing.
    input.push_back('\0');
  }
  if (!input.empty()) {
    auto out = run_git_command_with_input(
        make(repo, {"update-index", "-z", "--index-info"}, GitLockMode::Locked), std::move(input),
        token);
    if (!out) return std::unexpected(check_git_output(std::move(out.error())));
  }
  // Without a single side there is nothing to merge: the user's file stays as it is rather
  // than becoming the merge of three empty texts.
  if (!triple.base_oid && !triple.ours_oid && !triple.theirs_oid) return {};
  auto regen = regenerate_conflict_file(repo, path, triple, token);
  if (regen) return {};
  // Content git cannot merge (binary) falls back to the current side.
  if (triple.ours_oid) return write_blob_to_worktree(repo, *triple.ours_oid, path, token);
  // With no current side to fall back on, the merge error is returned; the index already holds the
  // stages by then.
  return regen;
}

}  // namespace qm2::git
