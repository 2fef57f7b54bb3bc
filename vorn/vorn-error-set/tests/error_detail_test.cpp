/*
 * Checks the plain record in which an error is handed over the foreign function interface: a code,
 * a message and an array of trace locations. Results or errors are turned into a record, its
 * fields are compared, and it is then released, since the record owns its memory. Success is code
 * 0 with null data, a kind has its own code, and an internal failure has -1.
 */
#include <gtest/gtest.h>

#include <string>

#include "vorn-error-set/error_detail.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-error-set/with_context.hpp"

namespace vorn::error_set {
namespace {

TEST(ErrorDetailTest, SuccessHasCodeZeroAndNothingElse) {
  // The success value, 3, has no place in the record; a success leaves the message null and the
  // trace empty.
  VornErrorDetail d = error_detail_from_result(std::expected<int, BranchPushError>(3));
  EXPECT_EQ(d.error_code, 0);
  EXPECT_EQ(d.message.data, nullptr);
  EXPECT_TRUE(d.trace_locations.empty());
  release_error_detail(d);
}

TEST(ErrorDetailTest, KindFailureCarriesCodeMessageAndTraceOldestFirst) {
  auto site = std::source_location::current();
  // This must stay directly below the line that captures site, because the first location's line
  // is expected to be site.line() + 1.
  std::expected<void, StateError> failed(std::unexpect, StateError::make(kinds::NothingStaged{}));
  auto wrapped = with_context<CommitError>(std::move(failed), "Failed to serialize parent state");
  VornErrorDetail d = error_detail_from(std::move(wrapped));
  EXPECT_EQ(d.error_code, 21);
  EXPECT_EQ(d.message.view(), "Nothing staged for commit");
  // A terminating zero follows the text and is not counted in len, so the message can also be read
  // as a C string.
  EXPECT_EQ(d.message.data[d.message.len], '\0');
  ASSERT_EQ(d.trace_locations.count, 2u);
  const VornTraceLocation& first = d.trace_locations.data[0];
  EXPECT_EQ(first.name.view(), site.file_name());
  EXPECT_EQ(first.line, site.line() + 1);
  EXPECT_EQ(first.message.data, nullptr);  // no context
  EXPECT_EQ(d.trace_locations.data[1].message.view(), "Failed to serialize parent state");
  release_error_detail(d);
  EXPECT_EQ(d.trace_locations.data, nullptr);
  EXPECT_EQ(d.message.data, nullptr);
  // The first release cleared the pointers, so a second call on the same record finds nothing left
  // to free.
  release_error_detail(d);
}

TEST(ErrorDetailTest, InternalFailureHasCodeMinusOneAndItsContextPrefix) {
  auto e = AuthLoginError::with_context(StringError("keyring locked"), "storing user token");
  VornErrorDetail d =
      error_detail_from_result(std::expected<void, AuthLoginError>(std::unexpect, std::move(e)));
  EXPECT_EQ(d.error_code, -1);
  // The context shows up twice: as a prefix of the message, and by itself as the message of the
  // single trace location.
  EXPECT_EQ(d.message.view(), "storing user token: keyring locked");
  ASSERT_EQ(d.trace_locations.count, 1u);
  EXPECT_EQ(d.trace_locations.data[0].message.view(), "storing user token");
  release_error_detail(d);
}

TEST(ErrorDetailTest, InvalidAddressHasCode32) {
  auto e = FileWriteError::make(kinds::InvalidAddress{"abc"});
  VornErrorDetail d =
      error_detail_from_result(std::expected<void, FileWriteError>(std::unexpect, std::move(e)));
  EXPECT_EQ(d.error_code, 32);
  EXPECT_EQ(d.message.view(), "invalid address: abc");
  release_error_detail(d);
}

TEST(ErrorDetailTest, EntriesToFfiCopiesEachLocationAndNothingForNone) {
  auto none = entries_to_ffi({});
  EXPECT_EQ(none.data, nullptr);
  EXPECT_EQ(none.count, 0u);
  // The second location has no context. That must come out as a null pointer with length 0, not as
  // an allocated empty string.
  const Location locations[] = {{"a/b.cpp", 7, 3, SharedText::copy_of("loading")},
                                {"c.cpp", 9, 1, {}}};
  auto out = entries_to_ffi(locations);
  ASSERT_EQ(out.count, 2u);
  EXPECT_EQ(out.data[0].name.view(), "a/b.cpp");
  EXPECT_EQ(out.data[0].name.data[out.data[0].name.len], '\0');
  EXPECT_EQ(out.data[0].line, 7u);
  EXPECT_EQ(out.data[0].column, 3u);
  EXPECT_EQ(out.data[0].message.view(), "loading");
  EXPECT_EQ(out.data[0].message.data[out.data[0].message.len], '\0');
  EXPECT_EQ(out.data[1].message.data, nullptr);
  EXPECT_EQ(out.data[1].message.len, 0u);
  // This array was made without a surrounding record, so it is dropped directly instead of through
  // release_error_detail.
  out.drop();
}

}  // namespace
}  // namespace vorn::error_set
