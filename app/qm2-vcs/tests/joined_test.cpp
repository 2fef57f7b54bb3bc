#include "qm2-vcs/joined.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "facilities/runtime/cancellation_token.hpp"
#include "facilities/runtime/spawn.hpp"

namespace qm2::vcs {
namespace {

namespace rt = facilities::runtime;

using Plain = std::expected<int, VcsErrorKind>;

template <class T>
void expect_internal(const std::expected<T, VcsErrorKind>& result, const std::string& text) {
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().template is<VcsErrorKind::Internal>());
  EXPECT_EQ(display_vcs_error(result.error()), text);
}

// A task that gave its value passes it on; one whose body threw, or that never ran, is an
// internal error with the runtime's reason, on both forms of the join.
TEST(Joined, AValuePassesAndAFailedJoinIsAnInternalError) {
  auto value = joined(rt::spawn_blocking([] { return 7; }).join());
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 7);
  expect_internal(
      joined(rt::spawn_blocking([]() -> int { throw std::runtime_error("boom"); }).join()),
      "task panicked: boom");
  expect_internal(joined(rt::spawn_blocking([]() -> int { throw 3; }).join()),
                  "task panicked: unknown exception");
  rt::CancellationToken gone;
  gone.cancel();
  expect_internal(
      joined(rt::spawn(rt::blocking_pool(), gone, [](const rt::CancellationToken&) { return 1; })
                 .join()),
      "task cancelled");
}

// A task whose value is a result is unwrapped one level: its own error passes unchanged, a
// failed join becomes the same internal error as above.
TEST(Joined, AResultTaskKeepsItsOwnErrorAndItsValue) {
  auto own = joined(rt::spawn_blocking([]() -> Plain {
                      return std::unexpected(VcsErrorKind{VcsErrorKind::Cancelled{}});
                    }).join());
  ASSERT_FALSE(own);
  EXPECT_TRUE(own.error().is<VcsErrorKind::Cancelled>());
  auto value = joined(rt::spawn_blocking([]() -> Plain { return 5; }).join());
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 5);
  expect_internal(
      joined(rt::spawn_blocking([]() -> Plain { throw std::logic_error("lost"); }).join()),
      "task panicked: lost");
}

}  // namespace
}  // namespace qm2::vcs
