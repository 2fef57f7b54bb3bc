/*
 * Checks how a result is carried from one error set to another while a context message is
 * attached. A success must pass through untouched and must not cost any formatting; a failure gets
 * one new trace entry and keeps its kind if the target set has it. Messages are plain text or
 * templates whose arguments are formatted only when needed, which a counting argument makes
 * visible. Internal errors also show the context in their display text.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-error-set/with_context.hpp"

namespace vorn::error_set {
namespace {

// A template argument that counts how often it is formatted.
struct Counted {
  // The count lives outside the argument, so copies of it add to the same total and the const
  // method can still change it.
  int* calls;
  std::string to_string() const {
    ++*calls;
    return "arg";
  }
};

// A template with one argument has two text pieces, one on each side of it. The second is empty
// here because the argument ends the sentence.
inline constexpr ContextTemplate<1> kConnectLink{{"Failed to connect to link repository ", ""}};
// Two arguments sit between three pieces, in the order in which they are passed.
inline constexpr ContextTemplate<2> kAddLink{
    {"Failed to add link ", " at ", " to the link registry"}};

TEST(WithContextTest, SuccessPassesThroughWithoutFormatting) {
  int calls = 0;
  Counted arg{&calls};
  // A unique_ptr cannot be copied, so this also requires that the value is moved through; the raw
  // pointer shows that it is the same object.
  auto value = std::make_unique<int>(7);
  int* raw = value.get();
  auto r = with_context<BranchError>(
      std::expected<std::unique_ptr<int>, RemoteConnectionError>(std::move(value)),
      kConnectLink(arg));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get(), raw);
  EXPECT_EQ(calls, 0);

  // The void form takes its own route through a success and must not format either.
  auto v = with_context<BranchError>(std::expected<void, StateError>(), kConnectLink(arg));
  EXPECT_TRUE(v);
  EXPECT_EQ(calls, 0);
}

TEST(WithContextTest, FailureKeepsTheKindAndAddsOneNewestEntry) {
  auto e = StateError::make(kinds::LayerNotFound{});
  // Adds a second entry by hand, so the test can tell that earlier entries stay in place and in
  // order.
  e.push_location(Location::at(std::source_location::current(), SharedText::copy_of("inner")));
  // Must stay directly above the call, because the newest entry is expected on the next line.
  auto site = std::source_location::current();
  auto r = with_context<BranchError>(std::expected<int, StateError>(std::unexpect, std::move(e)),
                                     "Failed to list layers");
  ASSERT_FALSE(r);
  const BranchError& b = r.error();
  EXPECT_EQ(b.kind(), Kind::LayerNotFound);
  EXPECT_EQ(b.to_string(), "Layer not found");
  // Three entries: the constructor's, the one pushed by hand and the one just added. The indexes
  // below rely on this count.
  ASSERT_EQ(b.trace().locations().size(), 3u);
  EXPECT_EQ(b.trace().locations()[1].context.view(), "inner");
  const Location& newest = b.trace().locations()[2];
  EXPECT_EQ(newest.context.view(), "Failed to list layers");
  EXPECT_STREQ(newest.file, site.file_name());
  EXPECT_EQ(newest.line, site.line() + 1);
}

// NodeNotFound is missing from RemoteConnectionError, so it turns into Internal there and its
// message becomes the part behind the context. BranchError does declare it, so the kind survives
// and the display leaves the context out.
TEST(WithContextTest, AKindTheCallerLacksDisplaysBehindTheContext) {
  auto into_lacking = with_context<RemoteConnectionError>(
      std::expected<void, StateError>(std::unexpect, StateError::make(kinds::NodeNotFound{})),
      "Failed to list layers");
  ASSERT_FALSE(into_lacking);
  EXPECT_EQ(into_lacking.error().kind(), Kind::Internal);
  EXPECT_EQ(into_lacking.error().to_string(), "Failed to list layers: Node not found");

  auto into_declaring = with_context<BranchError>(
      std::expected<void, StateError>(std::unexpect, StateError::make(kinds::NodeNotFound{})),
      "Failed to list layers");
  EXPECT_EQ(into_declaring.error().to_string(), "Node not found");
}

TEST(WithContextTest, TemplateIsFormattedOnceOnFailure) {
  int calls = 0;
  Counted arg{&calls};
  auto r =
      with_context<BranchError>(std::expected<void, RemoteConnectionError>(
                                    std::unexpect, RemoteConnectionError::make(kinds::NotFound{})),
                                kConnectLink(arg));
  ASSERT_FALSE(r);
  // Exactly one call: the text is made once and then stored in the trace.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r.error().trace().locations().back().context.view(),
            "Failed to connect to link repository arg");

  // The remaining 15 bytes are zero, so the identifier prints as 0f and thirty zeros.
  Context id;
  id.bytes[0] = 0x0f;
  std::string path = "libs/engine";
  auto two = with_context<RealizeError>(
      std::expected<void, StateError>(std::unexpect, StateError::from_message("x")),
      kAddLink(id, path));
  EXPECT_EQ(two.error().to_string(), "Failed to add link 0f" + std::string(30, '0') +
                                         " at libs/engine to the link registry: x");
}

// An empty message still creates a context, so the display begins with the colon instead of
// falling back to the source alone.
TEST(WithContextTest, EmptyMessageStillCounts) {
  auto r = with_context<StateError>(
      std::expected<void, StateError>(std::unexpect, StateError::from_message("boom")), "");
  ASSERT_TRUE(r.error().trace().locations().back().context);
  EXPECT_EQ(r.error().to_string(), ": boom");
}

TEST(WithContextTest, BareInternalKeepsItsSource) {
  auto e = TracedInternal::from_message("bad config");
  // A raw pointer is taken so that the test itself holds no share of the source.
  const ErrorSource* source = e.source().get();
  auto r = with_context<TracedInternal>(
      std::expected<void, TracedInternal>(std::unexpect, std::move(e)), "loading global config");
  EXPECT_EQ(r.error().source().get(), source);
  // A count of one means ownership was moved along and no second holder was left behind.
  EXPECT_EQ(r.error().source().use_count(), 1);
  EXPECT_EQ(r.error().to_string(), "loading global config: bad config");
  EXPECT_EQ(r.error().trace().locations().size(), 2u);
}

// Here no target set is named: the error stays a TracedInternal and gains one entry after the
// constructor's, while a received record comes back unchanged.
TEST(WithContextTest, CallContextOnReceivedRecordAndOnFailure) {
  auto ok =
      with_call_context(std::expected<std::string, TracedInternal>("record"), "receiving message");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "record");
  auto failed = with_call_context(std::expected<std::string, TracedInternal>(
                                      std::unexpect, TracedInternal::from_message("eof")),
                                  "receiving message");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().trace().locations().size(), 2u);
  EXPECT_EQ(failed.error().trace().locations().back().context.view(), "receiving message");
  EXPECT_EQ(failed.error().to_string(), "receiving message: eof");
}

}  // namespace
}  // namespace vorn::error_set
