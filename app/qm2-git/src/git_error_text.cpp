/*
 * Turns a classified git failure into the texts and data the rest of the program reads, and
 * attaches that classification to command errors. A constant table gives each tag its name, short
 * text, category and actionable flag, while switches on the tag add the few fields that tag uses.
 * Control usually enters through check_git_output, which classifies the stderr text of a failed
 * command, wraps the result in a GitClassification and stores it in the error. Callers then read
 * it through the shared classification interface, or get the git-specific kind back with
 * git_error_detail. A tag selects which fields carry meaning, so a change to one kind has to be
 * carried through each switch that handles it.
 */
#include "facilities/text/lowercase.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "qm2-git/git_error.hpp"

#include "qm2-logging/command_run.hpp"
#include "qm2-logging/scrub.hpp"
#include "text_util.hpp"

namespace qm2::git {
namespace {

using T = GitErrorTag;
using facilities::text::path_to_utf8_lossy;

// The fixed facts about one kind, those that do not depend on the details of a particular failure.
// The views point at string literals, so copies of them stay valid for the whole run.
struct KindRow {
  std::string_view name;
  // Start of the text display() builds. A kind that ends this in ": " also needs a case in
  // display(), or the text would stop at the colon.
  std::string_view short_text;
  std::string_view category;
  // Reaches callers through GitClassification::retriable(), so changing it for a kind changes that
  // answer too.
  bool actionable;
};

// In declaration order; a short text ending in ": " is followed by the kind's value.
constexpr KindRow kRows[kGitErrorKindCount] = {
    {"SshKeyFailed", "SSH key authentication failed", "authentication", true},
    {"InvalidCredentials", "invalid credentials", "authentication", true},
    {"SamlSsoRequired", "SAML SSO authentication required", "authentication", true},
    {"RepositoryNotFound", "repository not found: ", "authentication", true},
    {"AccessForbidden", "access forbidden", "authentication", true},
    {"ConnectionRefused", "connection refused", "network", false},
    {"HostNotFound", "host not found: ", "network", false},
    {"Timeout", "connection timed out", "network", false},
    {"ConnectionReset", "connection reset", "network", false},
    {"IndexCorrupted", "index corrupted", "repository_state", true},
    {"IndexLocked", "repository locked: ", "repository_state", true},
    {"MergeInProgress", "merge in progress", "repository_state", true},
    {"RebaseInProgress", "rebase in progress", "repository_state", true},
    {"DubiousOwnership", "dubious ownership: ", "repository_state", false},
    {"DetachedHead", "detached HEAD \u2014 cannot perform this operation", "repository_state",
     false},
    {"NoUpstream", "no upstream configured for branch", "no_upstream", false},
    {"RemoteGone", "remote does not appear to be a git repository", "network", false},
    {"EmptyCommitMessage", "empty commit message", "invalid_input", false},
    {"FilesWouldBeOverwritten", "files would be overwritten", "file_conflict", false},
    {"UnmergedPaths", "unmerged paths", "file_conflict", false},
    {"StagedChangesConflict", "staged changes conflict", "file_conflict", false},
    {"LocalChangesWouldBeOverwritten", "local changes would be overwritten", "file_conflict",
     false},
    {"NonFastForward", "non-fast-forward push rejected", "push_rejection", true},
    {"ProtectedBranch", "protected branch", "push_rejection", false},
    {"PreReceiveHookDeclined", "pre-receive hook declined: ", "push_rejection", false},
    {"FileSizeExceeded", "file size exceeded", "push_rejection", false},
    {"EmailPrivacyRestriction", "email privacy restriction", "push_rejection", false},
    {"LfsQuotaExceeded", "LFS quota exceeded", "lfs", false},
    {"LfsMissing", "LFS objects missing on server", "lfs", false},
    {"LfsUploadFailed", "LFS upload failed", "lfs", false},
    {"LfsDisabled", "LFS disabled on repository", "lfs", false},
    {"LfsFileLocked", "LFS files locked", "lfs", true},
    {"FileInUse", "file in use: ", "file_system", true},
    {"DiskFull", "disk full", "file_system", false},
    {"OutOfMemory", "out of memory", "file_system", false},
    {"NestedRepositories", "nested repositories found", "structural", false},
    {"SubmoduleFetchFailed", "submodule fetch failed: ", "structural", false},
    {"WorktreeBranchInUse", "branch in use by worktree: ", "structural", false},
    {"StashConflict", "stash conflict", "structural", false},
    {"StashUntrackedConflict", "stash untracked file conflict", "structural", false},
    {"SigningFailed", "commit signing failed", "signing", false},
    {"SubmodulesNotPushed", "submodules have unpushed commits", "submodules", false},
    {"InternalServerError", "internal server error: ", "server", false},
    {"Unknown", "unknown git error: ", "unknown", false},
};

// The tag's numeric value is the index, with no range check, so the table must follow the enum
// exactly. A row too many does not compile, but a row too few leaves the last entries with empty
// texts and false, and two swapped rows go unnoticed by the compiler.
const KindRow& row(T t) { return kRows[static_cast<std::size_t>(t)]; }

// Joins names as they stand, for metadata; paths_debug is the counterpart that quotes each one. An
// empty list gives an empty string.
std::string join_paths(const std::vector<std::filesystem::path>& paths) {
  std::string out;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ", ";
    out += path_to_utf8_lossy(paths[i]);
  }
  return out;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out;
}

// Adapts the logging helper, which appends to a string it is given, so that the result can be used
// inside an expression.
std::string debug_quoted(std::string_view s) {
  std::string out;
  logging::append_debug_quoted(out, s);
  return out;
}

// Keeps an absent value apart from an empty one: no value gives None, while an empty string is
// still wrapped in Some(...).
std::string opt_debug(const std::optional<std::string>& v) {
  return v ? "Some(" + debug_quoted(*v) + ")" : "None";
}

// Each path is made UTF-8 first and quoted second, so a comma inside a name cannot be taken for
// the separator. An empty list gives "[]".
std::string paths_debug(const std::vector<std::filesystem::path>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ", ";
    out += debug_quoted(path_to_utf8_lossy(paths[i]));
  }
  return out + "]";
}

std::string strings_debug(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += debug_quoted(items[i]);
  }
  return out + "]";
}

// Adapter that lets a GitErrorKind travel inside the general VCS error. It owns its kind and
// answers each question by asking it; being a distinct class, it is also what git_error_detail
// recognises with its cast.
class GitClassification final : public vcs::ErrorClassification {
 public:
  explicit GitClassification(GitErrorKind kind) : kind_(std::move(kind)) {}
  std::string category() const override { return std::string(kind_.category()); }
  std::string user_message() const override { return kind_.user_message(); }
  // The shared interface's flag carries whether the user can act on the failure.
  bool retriable() const override { return kind_.is_actionable(); }
  std::map<std::string, std::string> metadata() const override { return kind_.metadata(); }
  std::string debug_text() const override { return kind_.debug_text(); }
  // The reference points into this object, so it must not outlive the shared pointer that holds
  // the classification.
  const GitErrorKind& kind() const { return kind_; }

 private:
  GitErrorKind kind_;
};

}  // namespace

// Returns a view of a literal in the table, so the view stays valid after this GitErrorKind is
// gone.
std::string_view GitErrorKind::name() const { return row(tag).name; }
std::string_view GitErrorKind::category() const { return row(tag).category; }
bool GitErrorKind::is_actionable() const { return row(tag).actionable; }

// Builds the one-phrase form: the table's short text, plus the value for the kinds that have one.
// An index lock for which the classifier found no quoted name gives "repository locked:
// .git/index.lock", since that path is its fallback.
std::string GitErrorKind::display() const {
  std::string out(row(tag).short_text);
  switch (tag) {
    case T::RepositoryNotFound:
      return out + url;
    case T::HostNotFound:
      return out + host;
    case T::IndexLocked:
    case T::DubiousOwnership:
    case T::FileInUse:
      return out + path_to_utf8_lossy(path);
    case T::PreReceiveHookDeclined:
    case T::InternalServerError:
      // For a server error without the words "internal server error", such as one that only says
      // "HTTP 500", the classifier puts the entire output in message, so this text can span
      // several lines.
      return out + message;
    case T::SubmoduleFetchFailed:
      return out + submodule;
    case T::WorktreeBranchInUse:
      return out + branch.value_or("");
    case T::Unknown:
      return out + stderr_text;
    // Kinds whose short text is complete by itself, including ProtectedBranch, whose optional
    // branch appears only in the longer texts.
    default:
      return out;
  }
}

// Builds the full sentence for the user, often with advice on what to do next. The switch has no
// default on purpose of coverage: a compiler that checks enum switches can then point out a new
// tag that has no text here.
std::string GitErrorKind::user_message() const {
  const auto n = [](std::size_t v) { return std::to_string(v); };
  switch (tag) {
    case T::SshKeyFailed:
      return "SSH key authentication failed. Please check that your SSH key is added to your Git "
             "account.";
    case T::InvalidCredentials:
      return "Your Git credentials are invalid. Please update them and try again.";
    case T::SamlSsoRequired:
      return "Your organization requires SAML SSO authentication. Please re-authenticate.";
    case T::RepositoryNotFound:
      return "The repository '" + url +
             "' was not found. Check that the URL is correct and you have access.";
    case T::AccessForbidden:
      return "You don't have permission to access this repository. Check your access rights.";
    case T::ConnectionRefused:
      return "Can't reach the server. Check your internet connection.";
    case T::HostNotFound:
      return "Can't reach '" + host + "'. Check your internet connection or the repository URL.";
    case T::Timeout:
      return "The connection timed out. Check your internet connection and try again.";
    case T::ConnectionReset:
      // The classifier sets this flag when the output mentions "dev.azure" in any letter case,
      // quoted URLs included.
      return is_azure_ipv6
                 ? "Connection to Azure DevOps was reset. This may be caused by an IPv6 issue."
                 : "The connection was reset. Check your internet connection and try again.";
    case T::IndexCorrupted:
      return "The Git index is corrupted. It can be rebuilt safely without affecting your files.";
    case T::IndexLocked:
      return "A Git process seems to be running in this repository. Close other tools that use Git "
             "and try "
             "again. If the problem persists, remove the index.lock file in the project's .git "
             "folder.";
    case T::MergeInProgress:
      return has_conflicts
                 ? "A merge is in progress with unresolved conflicts. Resolve the conflicts to "
                   "continue."
                 : "A merge is in progress. Commit your changes or abort the merge to continue.";
    case T::RebaseInProgress:
      return "A rebase is in progress. Complete or abort the rebase to continue.";
    case T::DubiousOwnership:
      return "Git detected that the repository owner differs from the current user. You can mark "
             "it as safe if "
             "this is expected.";
    case T::DetachedHead:
      return "You're in detached-HEAD state. Checkout a branch first.";
    case T::NoUpstream:
      return "This branch has no upstream configured. Set one with `git branch "
             "--set-upstream-to=<remote>/<branch>`.";
    case T::RemoteGone:
      return "The remote repository can't be reached. Check that the remote URL is correct and "
             "still exists.";
    case T::EmptyCommitMessage:
      return "Commit message is empty. Provide a non-empty message with `-m`.";
    case T::FilesWouldBeOverwritten:
      // One path is worth naming; for any other number the sentence gives the count, and the names
      // remain available through metadata().
      if (paths.size() == 1) {
        return "The file '" + path_to_utf8_lossy(paths[0]) +
               "' would be overwritten. Commit or stash your changes first.";
      }
      return n(paths.size()) + " files would be overwritten. Commit or stash your changes first.";
    case T::UnmergedPaths:
      return "There are unresolved conflicts. Resolve them before continuing.";
    case T::StagedChangesConflict:
      return "You have staged changes that conflict. Unstage them and try again.";
    case T::LocalChangesWouldBeOverwritten:
      if (paths.size() == 1) {
        return "Local changes to '" + path_to_utf8_lossy(paths[0]) +
               "' would be overwritten. Commit or stash first.";
      }
      return "Local changes to " + n(paths.size()) +
             " files would be overwritten. Commit or stash first.";
    case T::NonFastForward:
      return "The remote has new commits. Pull the latest changes before pushing.";
    case T::ProtectedBranch:
      return branch ? "The branch '" + *branch + "' is protected. Contact your administrator."
                    : "This branch is protected. Contact your administrator.";
    case T::PreReceiveHookDeclined:
      return "The server rejected the push: " + message;
    case T::FileSizeExceeded:
      // Without a file name the limit is left out as well, so this test must come before the file
      // is dereferenced below.
      if (!file) return "A file exceeds the server's size limit. Remove it or use Git LFS.";
      // The limit is kept in bytes using decimal megabytes, and the same factor turns it back:
      // "100.00 MB" is stored as 100000000 and printed as 100. The integer division drops a
      // fraction, so 2500000 prints as 2.
      return "The file '" + *file + "' exceeds the size limit (" +
             std::to_string(size_limit_bytes / 1'000'000) + " MB). Remove it or use Git LFS.";
    case T::EmailPrivacyRestriction:
      return "Push blocked by email privacy settings. Update your Git email configuration.";
    case T::LfsQuotaExceeded:
      return "Your Git LFS storage quota has been exceeded. Check your hosting provider's billing "
             "page.";
    case T::LfsMissing:
      // An entry is the file name git-lfs printed while downloading or, if it printed none for
      // that object, the object's id. The quoted name can therefore be a string of 64 hex digits.
      if (files.size() == 1) {
        return "The Git LFS file '" + files[0] +
               "' is missing on the server. This often occurs when team members use Git clients "
               "that aren't "
               "configured for LFS.";
      }
      return n(files.size()) +
             " Git LFS files are missing on the server. This often occurs when team members use "
             "Git clients "
             "that aren't configured for LFS.";
    case T::LfsUploadFailed:
      // classify_git_failure leaves file unset for this kind, so its results take this general
      // sentence; the named form serves a kind that was built with a file.
      if (!file)
        return "An LFS file upload failed. The file may be missing from the local LFS cache.";
      return "Failed to upload the LFS file '" + *file +
             "'. The file may be missing from the local LFS cache.";
    case T::LfsDisabled:
      return "Git LFS is disabled for this repository on the server. Ask your administrator to "
             "enable it.";
    case T::LfsFileLocked:
      if (locks.size() == 1)
        return "The file '" + locks[0].path + "' is locked by " + locks[0].owner + ".";
      return n(locks.size()) + " files are locked by other users.";
    case T::FileInUse:
      // The application is a guess from the file's extension, for example Blender for
      // "scene.blend". An extension outside the classifier's list leaves it unset and gives the
      // neutral wording.
      if (!likely_app) {
        return "The file '" + path_to_utf8_lossy(path) +
               "' is locked by another application. Close it and try again.";
      }
      return "The file '" + path_to_utf8_lossy(path) + "' is locked by " + *likely_app +
             ". Close it and try again.";
    case T::DiskFull:
      return "No space left on disk.";
    case T::OutOfMemory:
      return "Out of memory. Close some applications and try again.";
    case T::NestedRepositories:
      return "Found " + n(paths.size()) +
             " nested Git repositories that are not submodules. They should be converted to "
             "submodules or "
             "removed.";
    case T::SubmoduleFetchFailed:
      // Shortens the commit id to its first 8 characters. A shorter or empty id is safe to pass,
      // because substr from position 0 returns whatever is there.
      return "The submodule '" + submodule + "' could not be updated to commit " +
             expected_commit.substr(0, 8) +
             ". Check that you have access to the submodule repository.";
    case T::WorktreeBranchInUse:
      return "The branch '" + branch.value_or("") + "' is already used by another worktree.";
    case T::StashConflict:
      return "Cannot apply stash \u2014 it conflicts with your current changes. Commit your "
             "changes first.";
    case T::StashUntrackedConflict:
      return "Cannot restore stash \u2014 some untracked files already exist. Delete or rename the "
             "conflicting "
             "files and try again.";
    case T::SigningFailed:
      return "Commit signing failed. Check your GPG key configuration.";
    case T::SubmodulesNotPushed:
      return n(paths.size()) + " submodule(s) have unpushed commits. Push them first.";
    case T::InternalServerError:
      return "The server returned an internal error. Try again later or contact your server "
             "administrator.";
    // Picks the first line that contains "fatal:" or "error:", wherever it stands in the line and
    // in lower case only. From "hint: x", then "  fatal: bad object HEAD", the result is "fatal:
    // bad object HEAD", with the marker kept and the outer spaces trimmed.
    case T::Unknown: {
      for (auto line : detail::split_lines(stderr_text)) {
        if (line.find("fatal:") != std::string_view::npos ||
            line.find("error:") != std::string_view::npos) {
          return std::string(detail::trim_unicode_space(line));
        }
      }
      return "An unexpected error occurred.";
    }
  }
  // Reached only if tag holds a value that matches none of the cases; each case above returns by
  // itself.
  return "An unexpected error occurred.";
}

// Gives the failure's details as key and value strings. An unset optional leaves its key out in
// most cases, so a reader must look keys up rather than expect them. The keys differ from the
// field names in places: path becomes "lock_path" for an index lock, and message becomes
// "server_message".
std::map<std::string, std::string> GitErrorKind::metadata() const {
  std::map<std::string, std::string> m;
  switch (tag) {
    case T::RepositoryNotFound:
      m["url"] = url;
      break;
    case T::HostNotFound:
      m["host"] = host;
      break;
    case T::IndexLocked:
      m["lock_path"] = path_to_utf8_lossy(path);
      break;
    case T::DubiousOwnership:
      m["path"] = path_to_utf8_lossy(path);
      break;
    case T::FilesWouldBeOverwritten:
    case T::UnmergedPaths:
    case T::LocalChangesWouldBeOverwritten:
    case T::NestedRepositories:
      m["paths"] = join_paths(paths);
      break;
    case T::ProtectedBranch:
      if (branch) m["branch"] = *branch;
      if (owner) m["owner"] = *owner;
      break;
    case T::FileSizeExceeded:
      if (file) m["file"] = *file;
      // Written even when no limit was found in the output; the classifier stores 0 in that case.
      m["size_limit_bytes"] = std::to_string(size_limit_bytes);
      break;
    case T::LfsMissing:
      m["files"] = join(files);
      break;
    case T::LfsUploadFailed:
      if (file) m["file"] = *file;
      if (hash) m["hash"] = *hash;
      break;
    case T::LfsFileLocked: {
      std::vector<std::string> items;
      // Each lock becomes "path: owner", and the pairs are then joined with ", " like the other
      // lists.
      for (const auto& l : locks) items.push_back(l.path + ": " + l.owner);
      m["locks"] = join(items);
      break;
    }
    case T::FileInUse:
      m["path"] = path_to_utf8_lossy(path);
      if (likely_app) m["app"] = *likely_app;
      break;
    case T::SubmoduleFetchFailed:
      m["submodule"] = submodule;
      m["expected_commit"] = expected_commit;
      break;
    case T::WorktreeBranchInUse:
      // Here the key is present even without a branch, with an empty value, unlike the
      // protected-branch case above.
      m["branch"] = branch.value_or("");
      break;
    case T::SubmodulesNotPushed:
      m["submodule_paths"] = join_paths(paths);
      break;
    case T::InternalServerError:
      m["server_message"] = message;
      break;
    // The other kinds give an empty map, even those with a flag: is_azure_ipv6 and has_conflicts
    // appear only in debug_text().
    default:
      break;
  }
  return m;
}

// Builds a one-value dump for logs in the form Name { field: value, ... }, or the bare name for a
// kind without fields. The labels are written by hand, so renaming a member does not change this
// output.
std::string GitErrorKind::debug_text() const {
  const std::string n(name());
  // Inserts the values exactly as given, in the order listed, so strings and paths must already
  // have gone through the quoting helpers. With has_conflicts set, a merge gives "MergeInProgress
  // { has_conflicts: true }".
  auto fields = [&](std::initializer_list<std::pair<std::string_view, std::string>> f) {
    std::string out = n + " { ";
    bool first = true;
    for (const auto& [k, v] : f) {
      if (!first) out += ", ";
      first = false;
      out += std::string(k) + ": " + v;
    }
    return out + " }";
  };
  const auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  const auto p = [](const std::filesystem::path& v) { return debug_quoted(path_to_utf8_lossy(v)); };
  switch (tag) {
    case T::RepositoryNotFound:
      return fields({{"url", debug_quoted(url)}});
    case T::HostNotFound:
      return fields({{"host", debug_quoted(host)}});
    case T::ConnectionReset:
      return fields({{"is_azure_ipv6", b(is_azure_ipv6)}});
    case T::IndexLocked:
      return fields({{"lock_path", p(path)}});
    case T::MergeInProgress:
      return fields({{"has_conflicts", b(has_conflicts)}});
    case T::DubiousOwnership:
      return fields({{"path", p(path)}});
    case T::FilesWouldBeOverwritten:
    case T::UnmergedPaths:
    case T::LocalChangesWouldBeOverwritten:
    case T::NestedRepositories:
      return fields({{"paths", paths_debug(paths)}});
    case T::ProtectedBranch:
      return fields({{"branch", opt_debug(branch)}, {"owner", opt_debug(owner)}});
    case T::PreReceiveHookDeclined:
    case T::InternalServerError:
      return fields({{"message", debug_quoted(message)}});
    case T::FileSizeExceeded:
      return fields(
          {{"file", opt_debug(file)}, {"size_limit_bytes", std::to_string(size_limit_bytes)}});
    case T::LfsMissing:
      return fields({{"files", strings_debug(files)}});
    case T::LfsUploadFailed:
      return fields({{"file", opt_debug(file)},
                     {"hash", opt_debug(hash)},
                     {"is_azure_503", b(is_azure_503)}});
    case T::LfsFileLocked: {
      // Written out by hand because each entry has two parts; path and owner are quoted
      // separately, and no locks gives "[]".
      std::string list = "[";
      for (std::size_t i = 0; i < locks.size(); ++i) {
        if (i) list += ", ";
        list += "LfsLock { path: " + debug_quoted(locks[i].path) +
                ", owner: " + debug_quoted(locks[i].owner) + " }";
      }
      return fields({{"locks", list + "]"}});
    }
    case T::FileInUse:
      return fields({{"path", p(path)}, {"likely_app", opt_debug(likely_app)}});
    case T::SubmoduleFetchFailed:
      return fields({{"submodule", debug_quoted(submodule)},
                     {"expected_commit", debug_quoted(expected_commit)}});
    case T::WorktreeBranchInUse:
      // Shown as a plain quoted string rather than Some(...) or None, so a missing branch looks
      // the same as an empty one.
      return fields({{"branch", debug_quoted(branch.value_or(""))}});
    case T::SubmodulesNotPushed:
      return fields({{"submodule_paths", paths_debug(paths)}});
    case T::Unknown:
      return fields({{"stderr", debug_quoted(stderr_text)}});
    default:
      return n;
  }
}

// Adds a classification to a failed command that has none yet. Other errors, and failures already
// classified, come back unchanged, so a second call does no harm and a kind chosen earlier is not
// replaced.
vcs::VcsErrorKind check_git_output(vcs::VcsErrorKind error) {
  auto* failed = std::get_if<vcs::VcsErrorKind::CommandFailed>(&error.value);
  if (failed == nullptr || failed->classification) return error;
  auto kind = classify_git_failure(failed->stderr_text);
  // Asked only when no listed kind matched, so a more specific cause found in the same output
  // wins. The result is a different error alternative and no longer carries the exit code or the
  // stderr text.
  if (kind.tag == GitErrorTag::Unknown && says_not_a_repository(failed->stderr_text))
    return vcs::VcsErrorKind{vcs::VcsErrorKind::NotARepository{}};
  // failed points into the by-value parameter, so this changes the very error that is returned on
  // the next line.
  failed->classification = std::make_shared<GitClassification>(std::move(kind));
  return error;
}

// For a caller that already knows the kind and needs no search through the output. Since the
// classification is set here, a later check_git_output leaves the error as it is.
vcs::VcsErrorKind classified_command_failure(std::int32_t exit_code, std::string message,
                                             GitErrorKind kind) {
  return vcs::VcsErrorKind{vcs::VcsErrorKind::CommandFailed{
      exit_code, std::move(message), std::make_shared<GitClassification>(std::move(kind))}};
}

// Puts the whole error on one line. Scrubbing comes first, while the line breaks are still in
// place; then each run of breaks becomes one space. Breaks at the start add nothing and spaces at
// the end are removed, so "a\r\n\nb\n" becomes "a b".
std::string unattended_failure_text(const vcs::VcsErrorKind& error) {
  std::string out;
  bool in_break = false;
  for (char c : logging::scrub(vcs::display_vcs_error(error))) {
    if (c == '\n' || c == '\r') {
      // Only the first break of a run adds the space, which keeps "\r\n" and blank lines from
      // widening the gap. Spaces that indent the next line are ordinary characters and stay.
      if (!in_break && !out.empty()) out.push_back(' ');
      in_break = true;
      continue;
    }
    in_break = false;
    out.push_back(c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Returns null for another kind of error, for a failure without a classification and for one
// classified by a different class. The pointer is borrowed from the classification the error
// holds, so it must not be used once that is released.
const GitErrorKind* git_error_detail(const vcs::VcsErrorKind& error) {
  auto* failed = std::get_if<vcs::VcsErrorKind::CommandFailed>(&error.value);
  if (failed == nullptr) return nullptr;
  // A dynamic_cast of a null pointer gives null, so an unclassified failure needs no test of its
  // own.
  auto* git = dynamic_cast<const GitClassification*>(failed->classification.get());
  return git ? &git->kind() : nullptr;
}

// Reduces the result of an abort to success or an error, dropping the output on success. A refusal
// to abort because work would be lost becomes AbortBlocked; other failures go through the usual
// classification.
std::expected<void, vcs::VcsErrorKind> map_abort_failure(
    std::expected<std::string, vcs::VcsErrorKind> result) {
  if (result) return {};
  auto* failed = std::get_if<vcs::VcsErrorKind::CommandFailed>(&result.error().value);
  if (failed != nullptr) {
    // These phrases must be tried before check_git_output, which would turn "would be overwritten
    // by merge" into FilesWouldBeOverwritten. The search is a plain substring search over the
    // lower-cased text, quoted names included: "Entry 'a.txt' not uptodate. Cannot merge." matches
    // at "not uptodate".
    const std::string l = facilities::text::unicode_lowercase(failed->stderr_text);
    for (std::string_view phrase :
         {"would be overwritten", "would lose", "your local changes", "not uptodate",
          "cannot merge", "could not reset", "cannot do a soft reset"}) {
      if (l.find(phrase) != std::string::npos) {
        // Carries the text as git wrote it; the lower-cased copy serves only for matching.
        return std::unexpected(
            vcs::VcsErrorKind{vcs::VcsErrorKind::AbortBlocked{failed->stderr_text}});
      }
    }
  }
  // Moving the error out is fine here because failed, which points into it, is not used again. An
  // error other than CommandFailed also ends up here and passes through unchanged.
  return std::unexpected(check_git_output(std::move(result.error())));
}

}  // namespace qm2::git
