#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

namespace qm2::vcs {

// What the code that ran a failing tool or call knows about the failure (the Git runner's
// classification, a Vorn failure class). Immutable; shared by every copy of the error.
class ErrorClassification {
 public:
  virtual ~ErrorClassification() = default;
  // A snake_case word such as "authentication" or "network".
  virtual std::string category() const = 0;
  // The text shown to the user instead of the raw error stream.
  virtual std::string user_message() const = 0;
  virtual bool retriable() const = 0;
  virtual std::map<std::string, std::string> metadata() const = 0;
  // The structural debug form, printed inside the error's debug form.
  virtual std::string debug_text() const = 0;
};

// An operating-system I/O error: its code and, when the layer that met it had one, a text
// of its own that replaces the code's message in the display form.
struct IoFailure {
  std::error_code code;
  std::string text;
  std::string display() const;
};

// The shared error of the Git and Vorn sides, one of 19 kinds.
struct VcsErrorKind {
  struct CommandFailed {
    std::int32_t exit_code = 0;
    std::string stderr_text;
    std::shared_ptr<const ErrorClassification> classification;
  };
  struct Cancelled {};
  struct Timeout {};
  struct NotARepository {};
  struct BinaryNotFound {
    std::string message;
  };
  struct StateNotReady {};
  struct NothingToCommit {};
  struct DetachedHead {};
  struct ConflictsInIndex {};
  struct MergeInProgress {};
  struct RebaseInProgress {};
  struct Internal {
    std::string text;
  };
  struct NothingToDo {
    std::string text;
  };
  struct Io {
    IoFailure error;
  };
  struct AbortBlocked {
    std::string stderr_text;
  };
  struct ConeViolationNotApproved {};
  struct ProtectedPath {
    std::string path;
  };
  struct PendingChangesInSparseTarget {
    std::uint64_t count = 0;
  };
  struct UncommittedChanges {};

  using Value = std::variant<CommandFailed, Cancelled, Timeout, NotARepository, BinaryNotFound,
                             StateNotReady, NothingToCommit, DetachedHead, ConflictsInIndex,
                             MergeInProgress, RebaseInProgress, Internal, NothingToDo, Io,
                             AbortBlocked, ConeViolationNotApproved, ProtectedPath,
                             PendingChangesInSparseTarget, UncommittedChanges>;
  Value value;

  template <class K>
  bool is() const {
    return std::holds_alternative<K>(value);
  }
};

// Short display text (logs, nested messages).
std::string display_vcs_error(const VcsErrorKind& e);
// The text the front end shows.
std::string vcs_error_user_message(const VcsErrorKind& e);
// A stable snake_case word for the front end.
std::string vcs_error_category(const VcsErrorKind& e);
// "CommandFailed", "Cancelled", ...
std::string vcs_error_kind_name(const VcsErrorKind& e);
// The classification's category when it is one of the known classes, "other" when it is not;
// none for every other error and a command failure without classification.
std::optional<std::string> vcs_error_class(const VcsErrorKind& e);
// The captured error stream, missing tool's message or I/O text (else the user message),
// redacted and then cut to `limit` bytes with "..." appended when longer.
std::string vcs_error_detail(const VcsErrorKind& e, std::size_t limit);
// The structural debug form: kind name and fields.
std::string vcs_error_debug(const VcsErrorKind& e);

}  // namespace qm2::vcs
