/*
 * Follows lines of history backwards, either to test whether an older revision lies on a newer
 * one's line or to find a revision that two lines share. Both walks load a first stretch, compare
 * it, and extend it until there is an answer, the line ends or the depth limit is met. A cursor
 * per line marks how far it has been compared, so each round looks only at newly loaded revisions.
 */
#include <string>
#include <vector>

#include "side_by_side.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-revision/branch/merge/common_ancestor.hpp"
#include "vorn-revision/find/ancestor_walk.hpp"

namespace vorn::revision {
namespace es = error_set;

namespace {

constexpr const char* kTarget = "vorn_revision::branch";

// The text comes as a callable, so the message is built only when its level is enabled.
template <class Text>
void log_if(std::uint32_t level, Text&& text) {
  if (base::log_level_enabled(level)) base::vorn_log(level, kTarget, text());
}

std::string numbered(const es::Hash& revision, std::uint64_t number) {
  return es::hash_to_text(revision) + " -> " + std::to_string(number);
}

// One line of walk_lines_until_meet: what was read, its set, how far it was checked.
struct Line {
  std::vector<es::Hash> revisions;
  RevisionSet seen;
  std::size_t checked = 0;
  bool ended = false;

  explicit Line(std::vector<es::Hash> first) : revisions(std::move(first)) {
    seen.insert_all(revisions);
  }
  bool may_advance() const { return !ended && revisions.size() < kMaxHistoryDepth; }
  // The first unchecked revision that `other` holds.
  std::optional<es::Hash> check_against(const Line& other) {
    for (; checked < revisions.size(); ++checked) {
      if (other.seen.contains(revisions[checked])) return revisions[checked++];
    }
    return std::nullopt;
  }
  // Extends the line; the bound 0 lets it run to the root.
  bool advance(const SharedRepository& repository) {
    // Remembers the old length so that only the newly loaded tail is added to the set.
    const std::size_t before = revisions.size();
    const bool end = extend_history_line(revisions, 0, repository);
    seen.insert_all(std::span(revisions).subspan(before));
    return end;
  }
};

}  // namespace

LineWalk walk_line_to_revision(const SharedRepository& repository, const es::Hash& newer,
                               std::uint64_t newer_number, const es::Hash& older,
                               std::uint64_t older_number) {
  log_if(base::kLogDebug, [&] {
    return "Follow " + numbered(newer, newer_number) + " back to " + numbered(older, older_number);
  });
  if (newer == older) return LineWalk::OnLine;
  std::vector<es::Hash> line = history_line(newer, repository);
  // Lives outside the lambda so that each call resumes after the revisions already compared.
  std::size_t checked = 0;
  const auto reached = [&] {
    for (; checked < line.size(); ++checked) {
      if (line[checked] == older) {
        log_if(base::kLogDebug, [&] {
          return "Revision " + numbered(older, older_number) + " is on the line from " +
                 es::hash_to_text(newer);
        });
        return true;
      }
    }
    return false;
  };
  if (reached()) return LineWalk::OnLine;
  for (;;) {
    // Tested before extending, so the last extension may carry the line beyond the limit. This
    // result leaves the question open, unlike NotOnLine.
    if (line.size() >= kMaxHistoryDepth) {
      log_if(base::kLogWarn, [&] {
        return "Reached maximum history depth of " + std::to_string(kMaxHistoryDepth) +
               " following " + es::hash_to_text(newer) + " back to " + es::hash_to_text(older);
      });
      return LineWalk::DepthReached;
    }
    const bool passed = extend_history_line(line, older_number, repository);
    // Has to come before the test of passed, because one extension can do both: when looking for
    // number 40, a stretch 42, 41, 40, 39 goes past 40 and also contains it.
    if (reached()) return LineWalk::OnLine;
    if (passed) {
      log_if(base::kLogDebug, [&] {
        return "Line from " + es::hash_to_text(newer) + " passed revision number " +
               std::to_string(older_number) + " without reaching " + es::hash_to_text(older);
      });
      return LineWalk::NotOnLine;
    }
  }
}

// An empty result means either that both lines ended without a shared revision or that the depth
// limit stopped the walk; only the second case logs a warning.
std::optional<es::Hash> walk_lines_until_meet(const SharedRepository& repository, const es::Hash& a,
                                              const es::Hash& b) {
  log_if(base::kLogDebug, [&] {
    return "Follow " + es::hash_to_text(a) + " and " + es::hash_to_text(b) +
           " back until the lines meet";
  });
  auto [first_a, first_b] =
      side_by_side<std::vector<es::Hash>>([&repository, a] { return history_line(a, repository); },
                                          [&repository, b] { return history_line(b, repository); });
  Line line_a(std::move(first_a));
  Line line_b(std::move(first_b));
  for (;;) {
    // Both directions are needed, as a cursor does not go back. If one line holds 9, 8, 3 and the
    // other 7, 6, nothing matches; when only the second then grows by 3, the first has already
    // passed its own 3, and the second line's check finds it.
    if (auto met = line_a.check_against(line_b)) return met;
    if (auto met = line_b.check_against(line_a)) return met;
    if (line_a.ended && line_b.ended) return std::nullopt;
    // A line that has ended or is at the limit stands still while the other goes on, and its set
    // still serves for comparison.
    const bool advance_a = line_a.may_advance();
    const bool advance_b = line_b.may_advance();
    if (!advance_a && !advance_b) {
      log_if(base::kLogWarn, [&] {
        return "Reached maximum history depth of " + std::to_string(kMaxHistoryDepth) +
               " following " + es::hash_to_text(a) + " and " + es::hash_to_text(b) +
               " back to a shared revision";
      });
      return std::nullopt;
    }
    if (advance_a && advance_b) {
      // Each call changes only its own line, so neither depends on the other's result.
      auto [end_a, end_b] = side_by_side<bool>([&] { return line_a.advance(repository); },
                                               [&] { return line_b.advance(repository); }, true);
      line_a.ended = end_a;
      line_b.ended = end_b;
    } else if (advance_a) {
      line_a.ended = line_a.advance(repository);
    } else {
      line_b.ended = line_b.advance(repository);
    }
  }
}

}  // namespace vorn::revision
