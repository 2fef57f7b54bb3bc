/*
 * Checks the trace that travels with an error: where it starts, how context entries are added,
 * what is dropped when it is full and how it prints. Errors are made in one set and then passed
 * through with_context or convert, and the trace is read afterwards. Context affects the display
 * text of internal errors only; declared kinds keep their own message. Debug tests read positions
 * from the trace itself, so they hold wherever the code moves.
 */
#include <gtest/gtest.h>

#include <string>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-error-set/with_context.hpp"

namespace vorn::error_set {
namespace {

// Sends an error through with_context into its own set, which adds one entry with the given
// context and leaves the kind alone. The error is moved in and out, so callers assign the result
// back to their variable.
template <class Set>
Set pass(Set e, const ContextMessage& message) {
  auto r = with_context<Set>(std::expected<void, Set>(std::unexpect, std::move(e)), message);
  return std::move(r.error());
}

TEST(TracedErrorTest, AFreshErrorHasOneLocationAtItsConstructor) {
  // Must stay directly above the construction, because the expected line is this one plus one.
  auto site = std::source_location::current();
  auto e = StateError::make(kinds::NodeNotFound{});
  ASSERT_EQ(e.trace().locations().size(), 1u);
  const Location& l = e.trace().locations()[0];
  EXPECT_STREQ(l.file, site.file_name());
  // Repository-relative, however the build named the file to the compiler.
  EXPECT_STREQ(l.file, "vorn/vorn-error-set/tests/traced_error_test.cpp");
  EXPECT_EQ(l.line, site.line() + 1);
  // No context is present at all, which differs from an empty one.
  EXPECT_FALSE(l.context);
  EXPECT_FALSE(e.trace().overflow());
}

// The constructor's entry counts towards the limit of sixteen. With 15 contexts the trace is
// exactly full and not marked; with 16 there are 17 entries, so the constructor's is dropped and
// c1 becomes the oldest. With 39 there are 40, so 24 go: the constructor's and c1 to c23, leaving
// c24 to c39.
TEST(TracedErrorTest, TraceKeepsTheNewestSixteenAndMarksOverflow) {
  struct Case {
    int contexts;  // added after the constructor's entry
    std::size_t size;
    bool overflow;
    std::string oldest;  // context of the first entry kept, "" for the constructor's
  };
  const Case cases[] = {
      {14, 15, false, ""}, {15, 16, false, ""}, {16, 16, true, "c1"}, {39, 16, true, "c24"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contexts);
    auto e = StateError::make(kinds::NodeNotFound{});
    // Contexts are numbered from 1 so that the text shows the position at which an entry was
    // added.
    for (int i = 1; i <= c.contexts; ++i) e = pass(std::move(e), "c" + std::to_string(i));
    auto locations = e.trace().locations();
    ASSERT_EQ(locations.size(), c.size);
    EXPECT_EQ(e.trace().overflow(), c.overflow);
    EXPECT_EQ(std::string(locations.front().context.view()), c.oldest);
    EXPECT_EQ(std::string(locations.back().context.view()), "c" + std::to_string(c.contexts));
    // Starts at 1 because the first entry may be the constructor's, which has no number to parse.
    // For 39 contexts the expected number at index i is 39 - 16 + 1 + i, so index 1 holds c25.
    for (std::size_t i = 1; i < locations.size(); ++i) {
      // Entries stay in the order they were added.
      EXPECT_EQ(std::stoi(std::string(locations[i].context.view().substr(1))),
                c.contexts - static_cast<int>(locations.size()) + 1 + static_cast<int>(i));
    }
    // However many contexts were added, a declared kind still displays its plain message.
    EXPECT_EQ(e.to_string(), "Node not found");
  }
}

TEST(TracedErrorTest, OverflowSurvivesConversions) {
  auto e = StateError::make(kinds::NodeNotFound{});
  // Sixteen entries on top of the constructor's make 17, one more than fits.
  for (int i = 0; i < 16; ++i) e = pass(std::move(e), "step");
  ASSERT_TRUE(e.trace().overflow());
  // Two conversions in a row: the mark must be carried across both, and the full trace keeps its
  // sixteen entries.
  auto a = convert<RealizeError>(std::move(e));
  auto b = convert<PathError>(std::move(a));
  EXPECT_TRUE(b.trace().overflow());
  EXPECT_EQ(b.trace().locations().size(), 16u);
}

// The display is the newest context, a colon and the source text. An entry without context is
// skipped in the search, so older still shows; an entry with empty context is not skipped, so the
// text starts with the colon. With no context at all, the source stands alone.
TEST(TracedErrorTest, InternalDisplayTakesTheNewestContext) {
  struct Case {
    // A missing value stands for an entry that has a location but no context.
    std::vector<std::optional<std::string>> contexts;
    std::string source;
    std::string display;
  };
  const Case cases[] = {
      {{}, "No merge is in progress", "No merge is in progress"},
      {{"older"}, "boom", "older: boom"},
      {{"older", std::nullopt}, "boom", "older: boom"},
      {{"older", "newer"}, "boom", "newer: boom"},
      {{"older", ""}, "boom", ": boom"},
      {{"ctx"}, "", "ctx: "},
  };
  for (const Case& c : cases) {
    auto e = TracedInternal::from_message(c.source);
    for (const auto& context : c.contexts) {
      if (context) {
        e = pass(std::move(e), *context);
      } else {
        // Pushed directly, since going through with_context would attach a context.
        e.push_location(Location::at(std::source_location::current()));
      }
    }
    EXPECT_EQ(e.to_string(), c.display);
  }
}

TEST(TracedErrorTest, ContextTextIsCopied) {
  std::string message = "reading branch name from metadata";
  auto e = pass(BranchError::make(kinds::NotFound{}), message);
  // Changing the caller's string after the call would show through if the trace had kept only a
  // view of it.
  message.assign("overwritten");
  EXPECT_EQ(e.trace().locations().back().context.view(), "reading branch name from metadata");
}

TEST(TracedErrorTest, DebugOfASetValue) {
  auto e = StateError::make(kinds::NodeNotFound{});
  const Location& l = e.trace().locations()[0];
  // Copied out as strings now, because the error is replaced further down and the reference into
  // its trace must not be used after that. The column in particular depends on the compiler, so it
  // is not written as a literal.
  std::string file = "\"" + std::string(l.file) + "\"";
  std::string line = std::to_string(l.line);
  std::string column = std::to_string(l.column);
  EXPECT_EQ(e.debug_string(),
            "NodeNotFound(Traced { inner: NodeNotFound, trace: Trace { locations: [Location { "
            "file: " +
                file + ", line: " + line + ", column: " + column +
                ", context: None }], overflow: false } })");

  e = pass(std::move(e), "ctx");
  // The added entry has its own position, so file, line and column are read again for it.
  const Location& l2 = e.trace().locations()[1];
  std::string line2 = std::to_string(l2.line);
  std::string column2 = std::to_string(l2.column);
  std::string file2 = "\"" + std::string(l2.file) + "\"";
  // The multi-line form indents four spaces per level and puts a comma after each last member. A
  // present context opens a level of its own, while a missing one stays on its line as None.
  EXPECT_EQ(e.debug_string(true),
            "NodeNotFound(\n"
            "    Traced {\n"
            "        inner: NodeNotFound,\n"
            "        trace: Trace {\n"
            "            locations: [\n"
            "                Location {\n"
            "                    file: " +
                file +
                ",\n"
                "                    line: " +
                line +
                ",\n"
                "                    column: " +
                column +
                ",\n"
                "                    context: None,\n"
                "                },\n"
                "                Location {\n"
                "                    file: " +
                file2 +
                ",\n"
                "                    line: " +
                line2 +
                ",\n"
                "                    column: " +
                column2 +
                ",\n"
                "                    context: Some(\n"
                "                        \"ctx\",\n"
                "                    ),\n"
                "                },\n"
                "            ],\n"
                "            overflow: false,\n"
                "        },\n"
                "    },\n"
                ")");
}

TEST(TracedErrorTest, DebugOfAnInternalAndOfABareTrace) {
  // The quote in the message checks that the source text is escaped at this depth too.
  auto e = TracedInternal::from_message("x\"y");
  std::string debug = e.debug_string();
  EXPECT_TRUE(debug.starts_with(R"(Traced { inner: Internal { source: StringError("x\"y") }, )"))
      << debug;
  // On its own the error prints as Traced; once inside a set it is wrapped in the kind's name,
  // with the inner text unchanged.
  auto set = convert<StateError>(std::move(e));
  EXPECT_TRUE(set.debug_string().starts_with(
      R"(Internal(Traced { inner: Internal { source: StringError("x\"y") }, )"));
}

// The pretty form of an Internal: the wrapped Traced one level in, its members two levels in,
// and the closing parenthesis alone on the last line.
TEST(TracedErrorTest, PrettyDebugOfAnInternal) {
  auto set = convert<StateError>(TracedInternal::from_message("boom"));
  const std::string debug = set.debug_string(true);
  EXPECT_TRUE(debug.starts_with("Internal(\n"
                                "    Traced {\n"
                                "        inner: Internal {\n"
                                "            source: StringError(\n"
                                "                \"boom\",\n"
                                "            ),\n"
                                "        },\n"
                                "        trace: Trace {\n"))
      << debug;
  // Only the two ends are compared, because the locations between them contain positions.
  EXPECT_TRUE(debug.ends_with("            overflow: false,\n"
                              "        },\n"
                              "    },\n"
                              ")"))
      << debug;
}

TEST(TracedErrorTest, IoErrorAsSource) {
  // An I/O error is neither a set nor a traced error, so with_context has to turn it into an
  // Internal with this error as its source.
  std::expected<int, io::IoError> failed = std::unexpected(io::IoError::from_errno(ENOENT));
  auto r = with_context<StoreError>(std::move(failed), "flush file");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Internal);
  EXPECT_EQ(r.error().source()->type_id(), IoErrorSource::kTypeId);
  // The expected text is built from the same errno value, since the system's wording differs
  // between platforms.
  EXPECT_EQ(r.error().to_string(), "flush file: " + io::IoError::from_errno(ENOENT).to_string());
  // The trace begins at the conversion, so there is one entry and it already carries the context.
  ASSERT_EQ(r.error().trace().locations().size(), 1u);

  std::expected<int, io::IoError> ok = 5;
  auto passed = with_context<StoreError>(std::move(ok), "flush file");
  ASSERT_TRUE(passed);
  EXPECT_EQ(*passed, 5);
}

}  // namespace
}  // namespace vorn::error_set
