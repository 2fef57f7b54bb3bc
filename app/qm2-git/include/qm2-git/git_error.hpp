#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm2-vcs/vcs_error.hpp"

namespace qm2::git {

// The 44 kinds of git failure, in declaration order.
enum class GitErrorTag : std::uint8_t {
  SshKeyFailed,
  InvalidCredentials,
  SamlSsoRequired,
  RepositoryNotFound,
  AccessForbidden,
  ConnectionRefused,
  HostNotFound,
  Timeout,
  ConnectionReset,
  IndexCorrupted,
  IndexLocked,
  MergeInProgress,
  RebaseInProgress,
  DubiousOwnership,
  DetachedHead,
  NoUpstream,
  RemoteGone,
  EmptyCommitMessage,
  FilesWouldBeOverwritten,
  UnmergedPaths,
  StagedChangesConflict,
  LocalChangesWouldBeOverwritten,
  NonFastForward,
  ProtectedBranch,
  PreReceiveHookDeclined,
  FileSizeExceeded,
  EmailPrivacyRestriction,
  LfsQuotaExceeded,
  LfsMissing,
  LfsUploadFailed,
  LfsDisabled,
  LfsFileLocked,
  FileInUse,
  DiskFull,
  OutOfMemory,
  NestedRepositories,
  SubmoduleFetchFailed,
  WorktreeBranchInUse,
  StashConflict,
  StashUntrackedConflict,
  SigningFailed,
  SubmodulesNotPushed,
  InternalServerError,
  Unknown,
};
inline constexpr std::size_t kGitErrorKindCount = 44;

// One lock held on the LFS server.
struct LfsLock {
  std::string path;
  std::string owner;
  friend bool operator==(const LfsLock&, const LfsLock&) = default;
};

// One classified git failure: its tag and the fields of that kind (the others stay empty).
// Which kind uses which field:
//   url: RepositoryNotFound; host: HostNotFound; is_azure_ipv6: ConnectionReset;
//   path: IndexLocked (the lock path), DubiousOwnership, FileInUse; has_conflicts:
//   MergeInProgress; paths: FilesWouldBeOverwritten, UnmergedPaths,
//   LocalChangesWouldBeOverwritten, NestedRepositories, SubmodulesNotPushed (submodule paths);
//   branch: ProtectedBranch (optional), WorktreeBranchInUse; owner: ProtectedBranch;
//   message: PreReceiveHookDeclined, InternalServerError; file: FileSizeExceeded,
//   LfsUploadFailed; size_limit_bytes: FileSizeExceeded; files: LfsMissing; hash,
//   is_azure_503: LfsUploadFailed; locks: LfsFileLocked; likely_app: FileInUse;
//   submodule, expected_commit: SubmoduleFetchFailed; stderr_text: Unknown.
struct GitErrorKind {
  GitErrorTag tag = GitErrorTag::Unknown;
  std::string url;
  std::string host;
  bool is_azure_ipv6 = false;
  std::filesystem::path path;
  bool has_conflicts = false;
  std::vector<std::filesystem::path> paths;
  std::optional<std::string> branch;
  std::optional<std::string> owner;
  std::string message;
  std::optional<std::string> file;
  std::uint64_t size_limit_bytes = 0;
  std::vector<std::string> files;
  std::optional<std::string> hash;
  bool is_azure_503 = false;
  std::vector<LfsLock> locks;
  std::optional<std::string> likely_app;
  std::string submodule;
  std::string expected_commit;
  std::string stderr_text;

  static GitErrorKind of(GitErrorTag t) {
    GitErrorKind k;
    k.tag = t;
    return k;
  }
  friend bool operator==(const GitErrorKind&, const GitErrorKind&) = default;

  // "IndexLocked", "Unknown", ...
  std::string_view name() const;
  // The short text ("repository locked: .git/index.lock").
  std::string display() const;
  // The class: "authentication", "network", ...
  std::string_view category() const;
  bool is_actionable() const;
  // The sentence the user reads.
  std::string user_message() const;
  std::map<std::string, std::string> metadata() const;
  // The kind's name and, for kinds with fields, its fields in order, as a structure.
  std::string debug_text() const;
};

// Reads a failure text (error stream, or output stream when that was blank). Never fails.
GitErrorKind classify_git_failure(std::string_view text);

// True when git's own wording says the folder is no repository ("fatal: not a git
// repository (or any of the parent directories): .git").
bool says_not_a_repository(std::string_view text);

// A CommandFailed without detail gets the classified kind attached, except that a failure
// no kind explains and whose text says the folder is no repository becomes NotARepository;
// everything else comes back unchanged.
vcs::VcsErrorKind check_git_output(vcs::VcsErrorKind error);

// A command failure carrying `kind` as its classification (for failures the provider itself
// detects, such as submodules with unpushed commits).
vcs::VcsErrorKind classified_command_failure(std::int32_t exit_code, std::string message,
                                             GitErrorKind kind);

// The error's display text for a line on the standard error stream (work nobody awaits):
// credentials redacted, each run of line ends one space.
std::string unattended_failure_text(const vcs::VcsErrorKind& error);

// The GitErrorKind attached to a command failure, if any.
const GitErrorKind* git_error_detail(const vcs::VcsErrorKind& error);

// Every "\t<rest of line>" of the text, trimmed.
std::vector<std::filesystem::path> tab_listed_paths(std::string_view text);

// The application that probably holds a file open, by its extension ("psd": "Photoshop").
std::optional<std::string> likely_app_for_path(std::string_view path);

bool output_mentions_conflict(std::string_view text);
bool is_nothing_to_commit(std::string_view text);

// The result of a run that aborts a merge or resets: success drops the output; a command
// failure that says local changes block it becomes AbortBlocked; other failures are checked.
std::expected<void, vcs::VcsErrorKind> map_abort_failure(
    std::expected<std::string, vcs::VcsErrorKind> result);

}  // namespace qm2::git
