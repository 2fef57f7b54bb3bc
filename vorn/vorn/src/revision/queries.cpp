/*
 * Serves three revision queries, info, diff and history, which share one path: run_frame supplies
 * the repository, the body converts the arguments into the library's struct, and status_of turns
 * the outcome into a CallStatus. Byte flags count as set when they are not zero. Info and history
 * turn an empty revision or branch into nullopt, while diff passes its texts on as they are.
 */
#include "../call/call_frame.hpp"
#include "vorn-revision/revision/revision_compare.hpp"
#include "vorn-revision/revision/revision_history.hpp"
#include "vorn-revision/revision/revision_info.hpp"
#include "vorn-transport/server_wait.hpp"
#include "vorn/revision_queries.hpp"

namespace vorn {

namespace rev = vorn::revision;

namespace {

// The separator goes in front of each item but the first, so an empty list prints as "[]".
std::string text_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ", ";
    out += debug_text(texts[i]);
  }
  return out + "]";
}

// Lets the library tell a revision or branch that was not named from one that was.
std::optional<std::string> given(const std::string& text) {
  return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

}  // namespace

std::string debug_arguments(const VornRevisionInfoArgs& a) {
  return "VornRevisionInfoArgs { revision: " + debug_text(a.revision) +
         ", delta: " + std::to_string(a.delta) + ", metadata: " + std::to_string(a.metadata) + " }";
}

std::string debug_arguments(const VornRevisionDiffArgs& a) {
  return "VornRevisionDiffArgs { revision_source: " + debug_text(a.revision_source) +
         ", revision_target: " + debug_text(a.revision_target) + ", paths: " + text_list(a.paths) +
         " }";
}

std::string debug_arguments(const VornRevisionHistoryArgs& a) {
  return "VornRevisionHistoryArgs { revision: " + debug_text(a.revision) +
         ", branch: " + debug_text(a.branch) + ", date: " + std::to_string(a.date) +
         ", length: " + std::to_string(a.length) +
         ", only_branch: " + std::to_string(a.only_branch) + " }";
}

namespace revision {

CallStatus info(VornRevisionInfoArgs args, const CallRunOptions& options) {
  return run_frame(
      std::move(args), options, [](const rev::SharedRepository& r, VornRevisionInfoArgs& a) {
        // The struct is filled by position. Delta and metadata are both booleans, so swapping them
        // would compile and silently answer another question.
        return status_of(rev::revision_info(
            r, rev::RevisionInfoArgs{given(a.revision), a.delta != 0, a.metadata != 0}));
      });
}

CallStatus diff(VornRevisionDiffArgs args, const CallRunOptions& options) {
  return run_frame(
      std::move(args), options, [](const rev::SharedRepository& r, VornRevisionDiffArgs& a) {
        // Source goes first and target second; both are texts, so an exchange would go unnoticed
        // by the compiler and turn the comparison around.
        return status_of(rev::compare_revisions(
            r, rev::RevisionCompareArgs{a.revision_source, a.revision_target, a.paths}));
      });
}

CallStatus history(VornRevisionHistoryArgs args, const CallRunOptions& options) {
  return run_frame(std::move(args), options,
                   [](const rev::SharedRepository& r, VornRevisionHistoryArgs& a) {
                     // The server's side of a history is a short ask beside the local one.
                     vorn::transport::LocalServerWait server_wait;
                     // The wait object above lives until this result has been computed, so it
                     // covers the whole query. Date and length go through as given, with no check
                     // here.
                     return status_of(rev::revision_history(
                         r, rev::RevisionHistoryArgs{given(a.revision), given(a.branch), a.date,
                                                     a.length, a.only_branch != 0}));
                   });
}

}  // namespace revision
}  // namespace vorn
