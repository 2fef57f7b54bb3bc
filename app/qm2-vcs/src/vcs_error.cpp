/*
 * Turns one VcsErrorKind into texts for different readers: a terse description, a message for the
 * user, category and class keys, a log detail and a debug form. Most functions visit the variant
 * with one lambda per alternative, while the category and kind name are looked up in tables by the
 * variant's index. Those tables must therefore stay in the order in which the alternatives are
 * declared. A failed command is the special case throughout, since its optional classification,
 * when set, supplies the message, category and class.
 */
#include "qm2-vcs/vcs_error.hpp"

#include <array>

#include "qm2-logging/command_run.hpp"
#include "qm2-logging/scrub.hpp"

namespace qm2::vcs {

namespace {
// Inherits the call operator of each lambda it is built from, so that std::visit chooses the
// lambda by ordinary overload resolution on the alternative's type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets Overloaded{...} take its template arguments from the lambdas in the braces, whose types
// cannot be written out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

using E = VcsErrorKind;

// Entry i must name alternative i of the variant, because vcs_error_kind_name indexes with
// value.index(). An alternative inserted in the middle shifts the names after it, and a twentieth
// one would index past the end unless the array grows too.
constexpr std::array<const char*, 19> kNames{"CommandFailed",     "Cancelled",
                                             "Timeout",           "NotARepository",
                                             "BinaryNotFound",    "StateNotReady",
                                             "NothingToCommit",   "DetachedHead",
                                             "ConflictsInIndex",  "MergeInProgress",
                                             "RebaseInProgress",  "Internal",
                                             "NothingToDo",       "Io",
                                             "AbortBlocked",      "ConeViolationNotApproved",
                                             "ProtectedPath",     "PendingChangesInSparseTarget",
                                             "UncommittedChanges"};

// Wraps the appending helper so that a quoted string can stand inside a concatenation.
std::string debug_quoted(std::string_view s) {
  std::string out;
  logging::append_debug_quoted(out, s);
  return out;
}
}  // namespace

// A stored text wins over the code. Without one the text is built from the code: on Linux, error 2
// gives "No such file or directory (os error 2)".
std::string IoFailure::display() const {
  if (!text.empty()) return text;
  return code.message() + " (os error " + std::to_string(code.value()) + ")";
}

// Exit code 128 with stderr "fatal: x" gives "command failed (exit 128): fatal: x". std::visit
// needs the same return type from all lambdas, so those returning a bare literal spell out
// std::string; without it they would return const char* and the visit would not compile. With no
// generic lambda here, a new alternative also fails to compile until it gets a text.
std::string display_vcs_error(const VcsErrorKind& e) {
  return std::visit(
      Overloaded{
          [](const E::CommandFailed& c) {
            return "command failed (exit " + std::to_string(c.exit_code) + "): " + c.stderr_text;
          },
          [](const E::Cancelled&) -> std::string { return "operation cancelled"; },
          [](const E::Timeout&) -> std::string { return "operation timed out"; },
          [](const E::NotARepository&) -> std::string { return "not a repository"; },
          [](const E::BinaryNotFound& b) { return "vcs binary not found: " + b.message; },
          [](const E::StateNotReady&) -> std::string {
            return "state not ready: still loading from cache";
          },
          [](const E::NothingToCommit&) -> std::string { return "nothing to commit"; },
          [](const E::DetachedHead&) -> std::string {
            return "cannot operate in detached HEAD state";
          },
          [](const E::ConflictsInIndex&) -> std::string {
            return "conflicts in index must be resolved first";
          },
          [](const E::MergeInProgress&) -> std::string {
            return "merge in progress \u2014 resolve or abort the merge first";
          },
          [](const E::RebaseInProgress&) -> std::string {
            return "rebase in progress \u2014 complete or abort the rebase first";
          },
          [](const E::Internal& i) { return i.text; },
          [](const E::NothingToDo& n) { return n.text; },
          [](const E::Io& io) { return io.error.display(); },
          [](const E::AbortBlocked& a) { return "abort blocked: " + a.stderr_text; },
          [](const E::ConeViolationNotApproved&) -> std::string {
            return "cone-violation safeguard was not approved";
          },
          [](const E::ProtectedPath& p) {
            return "path '" + p.path + "' is protected and cannot be made sparse";
          },
          [](const E::PendingChangesInSparseTarget& p) {
            return "cannot make sparse \u2014 " + std::to_string(p.count) +
                   " file(s) have pending changes";
          },
          [](const E::UncommittedChanges&) -> std::string {
            return "uncommitted changes \u2014 commit or stash them first";
          },
      },
      e.value);
}

// Works like display_vcs_error but words the result for the person at the screen, so a change to
// one text usually calls for a look at the other.
std::string vcs_error_user_message(const VcsErrorKind& e) {
  return std::visit(
      Overloaded{
          [](const E::CommandFailed& c) {
            // A classified failure shows the classification's own message. An unclassified one
            // falls back to the raw stderr text, which may be empty if the command printed
            // nothing.
            return c.classification ? c.classification->user_message() : c.stderr_text;
          },
          [](const E::Cancelled&) -> std::string { return "Operation cancelled"; },
          [](const E::Timeout&) -> std::string { return "Operation timed out"; },
          [](const E::NotARepository&) -> std::string {
            return "This folder is not a Git repository";
          },
          [](const E::BinaryNotFound& b) { return "Git not found: " + b.message; },
          [](const E::StateNotReady&) -> std::string {
            return "Please wait \u2014 loading project data";
          },
          [](const E::NothingToCommit&) -> std::string {
            return "Nothing to commit \u2014 no staged changes";
          },
          [](const E::DetachedHead&) -> std::string {
            return "Cannot operate in detached HEAD state. Checkout a branch first.";
          },
          [](const E::ConflictsInIndex&) -> std::string {
            return "There are unresolved conflicts in the index. Resolve them first.";
          },
          [](const E::MergeInProgress&) -> std::string {
            return "A merge is in progress. Resolve conflicts or abort the merge first.";
          },
          [](const E::RebaseInProgress&) -> std::string {
            return "A rebase is in progress. Complete or abort the rebase first.";
          },
          [](const E::Internal& i) { return i.text; },
          [](const E::NothingToDo& n) { return n.text; },
          [](const E::Io& io) { return "File system error: " + io.error.display(); },
          [](const E::AbortBlocked& a) {
            return "Abort blocked \u2014 working copy has changes that would be lost: " +
                   a.stderr_text;
          },
          [](const E::ConeViolationNotApproved&) -> std::string {
            return "This operation would break cone mode. Approve the mode switch to continue.";
          },
          [](const E::ProtectedPath& p) {
            return "Path '" + p.path + "' is protected and cannot be made sparse";
          },
          [](const E::PendingChangesInSparseTarget& p) {
            return "Cannot make sparse \u2014 " + std::to_string(p.count) +
                   " file(s) have pending changes";
          },
          [](const E::UncommittedChanges&) -> std::string {
            return "You have uncommitted changes. Commit or stash them first.";
          },
      },
      e.value);
}

std::string vcs_error_category(const VcsErrorKind& e) {
  // Indexed like kNames, in the order of the variant. The first slot belongs to CommandFailed,
  // which returns before the lookup, so it is there to keep the other positions right.
  // MergeInProgress and RebaseInProgress share "repository_state", so a caller that must tell them
  // apart needs vcs_error_kind_name instead.
  static constexpr std::array<const char*, 19> kCategories{"",
                                                           "cancelled",
                                                           "timeout",
                                                           "not_a_repository",
                                                           "binary_not_found",
                                                           "state_not_ready",
                                                           "nothing_to_commit",
                                                           "detached_head",
                                                           "conflicts_in_index",
                                                           "repository_state",
                                                           "repository_state",
                                                           "internal",
                                                           "nothing_to_do",
                                                           "io",
                                                           "abort_blocked",
                                                           "cone_violation",
                                                           "protected_path",
                                                           "pending_changes",
                                                           "uncommitted_changes"};
  // A failed command has no fixed category: the classification decides, and "unknown" stands in
  // when there is none.
  if (const auto* c = std::get_if<E::CommandFailed>(&e.value)) {
    return c->classification ? c->classification->category() : "unknown";
  }
  return kCategories[e.value.index()];
}

std::string vcs_error_kind_name(const VcsErrorKind& e) { return kNames[e.value.index()]; }

// Narrows the category of a classified command failure to a closed set of names. Other errors, and
// failures without a classification, give nullopt; a category outside the list, such as "vorn",
// gives "other". The result is thus one of thirteen strings or nothing, whatever new categories a
// classification may introduce.
std::optional<std::string> vcs_error_class(const VcsErrorKind& e) {
  static constexpr std::array<std::string_view, 12> kClasses{
      "authentication", "network", "file_conflict", "push_rejection",
      "submodules",     "lfs",     "file_system",   "structural",
      "signing",        "server",  "unknown",       "repository_state"};
  const auto* c = std::get_if<E::CommandFailed>(&e.value);
  if (c == nullptr || !c->classification) return std::nullopt;
  const std::string cat = c->classification->category();
  for (std::string_view k : kClasses) {
    if (cat == k) return cat;
  }
  return std::string("other");
}

// Builds the text for a log. For a failed command, a missing binary or an I/O failure it takes the
// underlying text and not the user message, so an Io error appears without the "File system error:
// " prefix and a classified command keeps its real stderr. Other kinds have their user message
// logged. The limit is applied last, to the scrubbed text.
std::string vcs_error_detail(const VcsErrorKind& e, std::size_t limit) {
  std::string text;
  if (const auto* c = std::get_if<E::CommandFailed>(&e.value)) {
    text = c->stderr_text;
  } else if (const auto* b = std::get_if<E::BinaryNotFound>(&e.value)) {
    text = b->message;
  } else if (const auto* io = std::get_if<E::Io>(&e.value)) {
    text = io->error.display();
  } else {
    text = vcs_error_user_message(e);
  }
  // Redact before cutting: a cut inside a credential would leave its head unrecognised.
  return logging::truncate_for_log(logging::scrub(text), limit);
}

// Renders the error with its kind name and data, strings quoted, as in
// PendingChangesInSparseTarget(3). The lambdas that name a type win over the generic one at the
// end, which prints just the kind name for alternatives without their own lambda. Because of that
// fallback, a new alternative that carries data compiles here without complaint and prints its
// name alone.
std::string vcs_error_debug(const VcsErrorKind& e) {
  return std::visit(
      Overloaded{
          [](const E::CommandFailed& c) {
            // The optional classification is written as Some(...) around its own debug text, or as
            // None.
            return "CommandFailed { exit_code: " + std::to_string(c.exit_code) +
                   ", stderr: " + debug_quoted(c.stderr_text) + ", classification: " +
                   (c.classification ? "Some(" + c.classification->debug_text() + ")"
                                     : std::string("None")) +
                   " }";
          },
          [](const E::BinaryNotFound& b) {
            return "BinaryNotFound { message: " + debug_quoted(b.message) + " }";
          },
          [](const E::AbortBlocked& a) {
            return "AbortBlocked { stderr: " + debug_quoted(a.stderr_text) + " }";
          },
          [](const E::Internal& i) { return "Internal(" + debug_quoted(i.text) + ")"; },
          [](const E::NothingToDo& n) { return "NothingToDo(" + debug_quoted(n.text) + ")"; },
          [](const E::Io& io) {
            return "Io(Os { code: " + std::to_string(io.error.code.value()) +
                   ", message: " + debug_quoted(io.error.display()) + " })";
          },
          [](const E::ProtectedPath& p) { return "ProtectedPath(" + debug_quoted(p.path) + ")"; },
          [](const E::PendingChangesInSparseTarget& p) {
            return "PendingChangesInSparseTarget(" + std::to_string(p.count) + ")";
          },
          [&e](const auto&) { return vcs_error_kind_name(e); },
      },
      e.value);
}

}  // namespace qm2::vcs
