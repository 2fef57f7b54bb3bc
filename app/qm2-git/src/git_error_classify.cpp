#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "facilities/text/lowercase.hpp"
#include "qm2-git/git_error.hpp"
#include "regex.hpp"
#include "text_util.hpp"

namespace qm2::git {
namespace {

using detail::Regex;

#define QM_PATTERN(fn, text)    \
  const Regex& fn() {           \
    static const Regex r(text); \
    return r;                   \
  }
QM_PATTERN(repo_not_found_pattern, R"(repository '([^']+)' not found)")
QM_PATTERN(resolve_host_pattern, R"(Could not resolve host[:\s]+([^\s]+))")
QM_PATTERN(lock_path_pattern, R"('([^']+\.lock)')")
QM_PATTERN(dubious_ownership_pattern, R"(dubious ownership.*'([^']+)')")
QM_PATTERN(file_in_use_pattern,
           R"((?:unable to unlink|unable to index file|failed to remove)[^']*'([^']+)')")
QM_PATTERN(hook_declined_pattern, R"(pre-receive hook declined[:\s]*(.*))")
QM_PATTERN(protected_branch_pattern, R"((?:protected branch|push to protected).*?(?:'([^']+)')?)")
QM_PATTERN(worktree_branch_pattern,
           R"('([^']+)'.*already used by worktree|already used by worktree.*'([^']+)')")
// git's own wording for a branch that another worktree has: "'feat' is already checked out at
// '<folder>'".
QM_PATTERN(checked_out_elsewhere_pattern, R"('([^']+)' is already checked out at)")
QM_PATTERN(submodule_fetch_pattern,
           R"(Fetched in submodule path '([^']+)'.*did not contain ([0-9a-f]+))")
QM_PATTERN(tab_path_pattern, R"(\t(.+))")
QM_PATTERN(server_error_pattern, R"((?i)internal server error[:\s]*(.*))")
QM_PATTERN(conflict_word_pattern, R"((?i)conflict)")
QM_PATTERN(oversized_file_pattern, R"((?i)File\s+(\S+)\s+is\s+[\d.]+\s*[MGK]B)")
QM_PATTERN(size_limit_pattern, R"((?i)(?:limit of|less than)\s+([\d.]+)\s*MB)")
// git-lfs names a missing object by its id, and the file it was downloading by name and id.
QM_PATTERN(missing_object_pattern, R"(remote missing object ([0-9a-f]{64}))")
QM_PATTERN(download_name_pattern, R"(Error downloading (?:object: )?(.+?) \(([0-9a-f]{7,64})\))")
#undef QM_PATTERN

bool word_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' ||
         u >= 0x80;
}

// Git's own wording in a failure text: the tab-indented path lists are dropped and every
// quoted name ('...' or "...", opened after a non-word byte and closed before one, within its
// line) is emptied. A file, folder, branch or remote named "publickeys" or "blocked" then
// cannot pass for git's words; an apostrophe inside a word ("don't") opens nothing.
std::string message_text(std::string_view o) {
  std::string out;
  out.reserve(o.size());
  for (auto line : detail::split_lines(o)) {
    if (line.starts_with('\t')) continue;
    std::size_t i = 0;
    while (i < line.size()) {
      const char c = line[i];
      if ((c == '\'' || c == '"') && (i == 0 || !word_byte(line[i - 1]))) {
        std::size_t j = i + 1;
        while (j < line.size() &&
               !(line[j] == c && (j + 1 == line.size() || !word_byte(line[j + 1]))))
          ++j;
        if (j < line.size()) {
          out.push_back(c);
          out.push_back(c);
          i = j + 1;
          continue;
        }
      }
      out.push_back(c);
      ++i;
    }
    out.push_back('\n');
  }
  return out;
}

// `phrase` occurs in `text` as whole words: a word byte at either end of the phrase must not
// continue into the text around it ("locked" is not found in "blocked").
bool has_word(std::string_view text, std::string_view phrase) {
  if (phrase.empty()) return false;
  const bool word_front = word_byte(phrase.front());
  const bool word_back = word_byte(phrase.back());
  for (auto at = text.find(phrase); at != std::string_view::npos; at = text.find(phrase, at + 1)) {
    const auto end = at + phrase.size();
    if (word_front && at > 0 && word_byte(text[at - 1])) continue;
    if (word_back && end < text.size() && word_byte(text[end])) continue;
    return true;
  }
  return false;
}

bool has_any(std::string_view l, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (has_word(l, n)) return true;
  }
  return false;
}
bool has(std::string_view l, std::string_view n) { return has_word(l, n); }
bool has_substring(std::string_view l, std::string_view n) {
  return l.find(n) != std::string_view::npos;
}

// Every match of `r` in `text`, left to right, each search starting after the last match.
template <class F>
void each_match(const Regex& r, std::string_view text, F&& on_match) {
  std::size_t from = 0;
  while (from < text.size()) {
    auto m = r.match(text.substr(from));
    if (!m) break;
    on_match(*m);
    const auto whole = *(*m)[0];
    from = static_cast<std::size_t>(whole.data() + whole.size() - text.data());
    if (whole.empty()) ++from;
  }
}

// The files of the objects git-lfs could not find on the server: the name it gave while
// downloading the object, else the object's id; each once, in the order of the reports.
std::vector<std::string> missing_lfs_files(std::string_view o) {
  std::vector<std::pair<std::string, std::string>> named;  // (id or its prefix, file)
  each_match(download_name_pattern(), o,
             [&](const auto& m) { named.emplace_back(std::string(*m[2]), std::string(*m[1])); });
  std::vector<std::string> files;
  each_match(missing_object_pattern(), o, [&](const auto& m) {
    const std::string id(*m[1]);
    std::string file = id;
    for (const auto& [prefix, name] : named) {
      if (id.starts_with(prefix)) {
        file = name;
        break;
      }
    }
    if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(file);
  });
  return files;
}

std::optional<std::string> group(const Regex& r, std::string_view text, std::size_t i) {
  auto m = r.match(text);
  if (!m || i >= m->size() || !(*m)[i]) return std::nullopt;
  return std::string(*(*m)[i]);
}

std::uint64_t size_limit(std::string_view text) {
  auto g = group(size_limit_pattern(), text, 1);
  if (!g) return 0;
  double mb = 0;
  auto [p, ec] = std::from_chars(g->data(), g->data() + g->size(), mb, std::chars_format::fixed);
  if (ec != std::errc() || p != g->data() + g->size()) return 0;
  const double bytes = mb * 1'000'000.0;
  if (!(bytes > 0)) return 0;
  if (bytes >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes);
}

}  // namespace

std::vector<std::filesystem::path> tab_listed_paths(std::string_view text) {
  // Each match is a tab and the rest of its line; the next search starts after that line.
  std::vector<std::filesystem::path> out;
  std::size_t from = 0;
  while (from < text.size()) {
    auto m = tab_path_pattern().match(text.substr(from));
    if (!m) break;
    const auto whole = *(*m)[0];
    out.emplace_back(std::string(detail::trim_unicode_space(*(*m)[1])));
    from = static_cast<std::size_t>(whole.data() + whole.size() - text.data());
  }
  return out;
}

std::optional<std::string> likely_app_for_path(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kApps[] = {
      {"ma", "Maya"},
      {"mb", "Maya"},
      {"ai", "Illustrator"},
      {"psd", "Photoshop"},
      {"psb", "Photoshop"},
      {"c4d", "Cinema 4D"},
      {"max", "3ds Max"},
      {"hip", "Houdini"},
      {"hiplc", "Houdini"},
      {"ztl", "ZBrush"},
      {"zpr", "ZBrush"},
      {"spp", "Substance Painter"},
      {"sbsar", "Substance Painter"},
      {"dmap", "Dravel Engine"},
      {"dasset", "Dravel Engine"},
      {"xlsx", "Microsoft Office"},
      {"docx", "Microsoft Office"},
      {"pptx", "Microsoft Office"},
      {"blend", "Blender"},
      {"blend1", "Blender"},
  };
  const std::string lower = facilities::text::unicode_lowercase(path);
  const auto dot = lower.rfind('.');
  const std::string ext = dot == std::string::npos ? lower : lower.substr(dot + 1);
  if (ext.size() < 2 || ext.size() > 6) return std::nullopt;
  for (const auto& [e, app] : kApps) {
    if (e == ext) return std::string(app);
  }
  return std::nullopt;
}

bool output_mentions_conflict(std::string_view text) {
  return has_substring(facilities::text::unicode_lowercase(text), "conflict");
}

bool is_nothing_to_commit(std::string_view text) {
  const std::string l = facilities::text::unicode_lowercase(text);
  for (std::string_view phrase :
       {"nothing to commit", "no changes added to commit", "nothing added to commit"})
    if (has_substring(l, phrase)) return true;
  return false;
}

bool says_not_a_repository(std::string_view text) {
  return has(facilities::text::unicode_lowercase(message_text(text)),
             "fatal: not a git repository");
}

GitErrorKind classify_git_failure(std::string_view o) {
  using T = GitErrorTag;
  // The phrases are looked for in git's own wording only (M, and L its lower-cased copy), as
  // whole words; names and paths are captured from the text as given.
  const std::string message = message_text(o);
  const std::string_view m = message;
  const std::string lower = facilities::text::unicode_lowercase(message);
  const std::string_view l = lower;
  auto k = [](T t) { return GitErrorKind::of(t); };

  // git-lfs's own report of an object the server lacks, whatever else the run printed.
  if (has(l, "remote missing object")) {
    auto e = k(T::LfsMissing);
    e.files = missing_lfs_files(o);
    return e;
  }
  // ssh lists the methods it tried in parentheses: "Permission denied (publickey,password)".
  if (has_any(l,
              {"denied (publickey", "server sent: publickey", "public key authentication failed"}))
    return k(T::SshKeyFailed);
  if (has_any(l, {"could not read password", "authentication failed", "invalid credentials"})) {
    return k(T::InvalidCredentials);
  }
  if (has(m, "organization has enabled or enforced SAML SSO")) return k(T::SamlSsoRequired);
  if (auto url = has_substring(m, "repository '' not found") ? group(repo_not_found_pattern(), o, 1)
                                                             : std::nullopt) {
    auto e = k(T::RepositoryNotFound);
    e.url = *url;
    return e;
  }
  if (has_any(l, {"you are not permitted", "access forbidden"})) return k(T::AccessForbidden);
  if (has_any(l, {"connection refused", "could not connect to server", "failed to connect to"})) {
    return k(T::ConnectionRefused);
  }
  if (has(l, "connection reset")) {
    auto e = k(T::ConnectionReset);
    // The host is part of a quoted URL, so the whole text is searched.
    e.is_azure_ipv6 = has_substring(facilities::text::unicode_lowercase(o), "dev.azure");
    return e;
  }
  if (auto host = group(resolve_host_pattern(), m, 1)) {
    auto e = k(T::HostNotFound);
    e.host = *host;
    return e;
  }
  if (has(l, "timed out")) return k(T::Timeout);
  // After the listed phrases, git's own words for an index cut short or overwritten.
  if (has_any(l, {"index file corrupt", "unknown index entry format",
                  "index file smaller than expected", "bad index file sha1 signature"}))
    return k(T::IndexCorrupted);
  // The lock file is named in quotes: "Unable to create '<path>.lock': File exists."
  const auto lock_path = group(lock_path_pattern(), o, 1);
  if ((lock_path && has(l, "unable to create") && has(l, "file exists")) ||
      has_any(l, {"could not write index", "unable to write index"})) {
    auto e = k(T::IndexLocked);
    e.path = lock_path.value_or(".git/index.lock");
    return e;
  }
  if (has(m, "MERGE_HEAD exists")) {
    auto e = k(T::MergeInProgress);
    e.has_conflicts = conflict_word_pattern().search(m);
    return e;
  }
  if (has_any(l, {"rebase in progress", "there is already a rebase-merge directory",
                  "there is already a rebase-apply directory"}))
    return k(T::RebaseInProgress);
  if (has(l, "cannot do a partial commit during a merge")) {
    auto e = k(T::MergeInProgress);
    e.has_conflicts = true;
    return e;
  }
  if (has_any(l, {"head does not point to a branch", "you are not currently on a branch"})) {
    return k(T::DetachedHead);
  }
  if (has_any(l, {"no upstream configured for branch", "has no upstream branch",
                  "no configured push destination",
                  "there is no tracking information for the current branch"})) {
    return k(T::NoUpstream);
  }
  // A remote git refuses for its owner also ends "Could not read from remote repository":
  // the ownership is the cause.
  if (has(l, "dubious ownership")) {
    auto e = k(T::DubiousOwnership);
    e.path = group(dubious_ownership_pattern(), o, 1).value_or("");
    return e;
  }
  if (has_any(
          l, {"does not appear to be a git repository", "could not read from remote repository"})) {
    return k(T::RemoteGone);
  }
  if (has(l, "aborting commit due to empty commit message")) return k(T::EmptyCommitMessage);
  // git 2.39 words it "Your local changes to the following files would be overwritten by
  // checkout" (or merge), which the overwrite step below would otherwise take.
  if (has_any(l, {"your local changes would be overwritten",
                  "your local changes to the following files would be overwritten"})) {
    auto e = k(T::LocalChangesWouldBeOverwritten);
    e.paths = tab_listed_paths(o);
    return e;
  }
  if (has_any(l, {"would be overwritten by merge", "would be overwritten by checkout"})) {
    auto e = k(T::FilesWouldBeOverwritten);
    e.paths = tab_listed_paths(o);
    return e;
  }
  if (has(l, "you have staged changes")) return k(T::StagedChangesConflict);
  // A stash apply or pop that conflicts prints the status of the merge ("Unmerged paths")
  // before it says it kept the entry: the stash's conflict is the failure, not the paths.
  if (has(l, "the stash entry is kept") && has(l, "conflict")) return k(T::StashConflict);
  if (has_any(l, {"unmerged", "you need to resolve your current index first"})) {
    auto e = k(T::UnmergedPaths);
    e.paths = tab_listed_paths(o);
    return e;
  }
  if (has_any(l, {"non-fast-forward", "updates were rejected", "fetch first"}))
    return k(T::NonFastForward);
  if (has(l, "protected branch")) {
    auto e = k(T::ProtectedBranch);
    e.branch = group(protected_branch_pattern(), o, 1);
    return e;
  }
  if (has(l, "locked")) {
    const std::string whole = facilities::text::unicode_lowercase(o);
    if (!has_substring(whole, "index.lock") && !has_substring(whole, "lfs"))
      return k(T::ProtectedBranch);
  }
  if (has(l, "pre-receive hook declined")) {
    auto e = k(T::PreReceiveHookDeclined);
    if (auto m = group(hook_declined_pattern(), o, 1))
      e.message = std::string(detail::trim_unicode_space(*m));
    return e;
  }
  if (has_any(l, {"size must be less than", "this exceeds", "large files detected"})) {
    auto e = k(T::FileSizeExceeded);
    e.file = group(oversized_file_pattern(), o, 1);
    e.size_limit_bytes = size_limit(o);
    return e;
  }
  if (has(l, "push declined due to email privacy")) return k(T::EmailPrivacyRestriction);
  if (has_any(l, {"exceeded its lfs budget", "over its data quota"})) return k(T::LfsQuotaExceeded);
  if (has(l, "lfs") && has_any(l, {"not found", "object does not exist"})) return k(T::LfsMissing);
  if (has(l, "lfs") && has(l, "503") && has(l, "missing")) {
    auto e = k(T::LfsUploadFailed);
    e.is_azure_503 = true;
    return e;
  }
  if (has(l, "git lfs upload failed")) return k(T::LfsUploadFailed);
  if (has(l, "git lfs is disabled")) return k(T::LfsDisabled);
  if (has(l, "unable to push locked files")) return k(T::LfsFileLocked);
  if (has_any(l, {"unable to unlink", "unable to index file", "failed to remove"})) {
    auto e = k(T::FileInUse);
    e.path = group(file_in_use_pattern(), o, 1).value_or("");
    e.likely_app = likely_app_for_path(e.path.native());
    return e;
  }
  if (has_any(l, {"no space left", "not enough space", "out of disk space"})) return k(T::DiskFull);
  if (has_any(l, {"out of memory", "paging file"})) return k(T::OutOfMemory);
  if (has(l, "nested git repositories")) return k(T::NestedRepositories);
  if (has(m, "Fetched in submodule") && has(l, "did not contain")) {
    auto e = k(T::SubmoduleFetchFailed);
    if (auto m = submodule_fetch_pattern().match(o)) {
      e.submodule = std::string(*(*m)[1]);
      e.expected_commit = std::string(*(*m)[2]);
    }
    return e;
  }
  if (has(l, "is already checked out at")) {
    auto e = k(T::WorktreeBranchInUse);
    e.branch = group(checked_out_elsewhere_pattern(), o, 1).value_or("");
    return e;
  }
  if (has(l, "already used by worktree")) {
    auto e = k(T::WorktreeBranchInUse);
    std::string branch;
    if (auto m = worktree_branch_pattern().match(o)) {
      if ((*m)[1]) {
        branch = std::string(*(*m)[1]);
      } else if (m->size() > 2 && (*m)[2]) {
        branch = std::string(*(*m)[2]);
      }
    }
    e.branch = branch;
    return e;
  }
  if (has(l, "could not restore untracked files from stash")) return k(T::StashUntrackedConflict);
  if (has(l, "stash") && has(l, "conflict")) return k(T::StashConflict);
  if (has_any(l, {"gpg failed to sign", "secret key not available"})) return k(T::SigningFailed);
  if (has_any(l, {"internal server error", "http 500"})) {
    auto e = k(T::InternalServerError);
    auto m = group(server_error_pattern(), o, 1);
    e.message = m ? std::string(detail::trim_unicode_space(*m)) : std::string(o);
    return e;
  }
  auto e = k(T::Unknown);
  e.stderr_text = std::string(o);
  return e;
}

}  // namespace qm2::git
