/*
 * Checks two small helpers: one passes a service pointer through or turns null into a displayable
 * error, the other rewords a command failure when it has both exit code 7 and a classification.
 */
#include "qm2-vcs/remote_checks.hpp"

#include <gtest/gtest.h>

#include "qm2-vcs/vorn_failure.hpp"

namespace {

using namespace qm2::vcs;

// An empty type will do, as the helper is asked just to hand back the pointer or refuse null.
struct FakeGitService {};

TEST(RemoteChecks, GitServiceOrUnsupported) {
  auto svc = std::make_shared<FakeGitService>();
  EXPECT_EQ(*git_service_or_unsupported(svc), svc);
  auto none = git_service_or_unsupported(std::shared_ptr<FakeGitService>());
  ASSERT_FALSE(none);
  EXPECT_EQ(display_vcs_error(none.error()), "this build of Quillmarrow has no Git support");
}

TEST(RemoteChecks, RewordOnlyClassifiedCodeSeven) {
  // The rewording changes what the user is told, while the exit code and raw stderr text stay as
  // they were.
  VcsErrorKind seven{VcsErrorKind::CommandFailed{
      7, "raw", std::make_shared<VornErrorClass>(7, "vorn op failed (status 7)")}};
  VcsErrorKind out = reword_repository_access_error(seven);
  const auto& c = std::get<VcsErrorKind::CommandFailed>(out.value);
  EXPECT_EQ(c.exit_code, 7);
  EXPECT_EQ(c.stderr_text, "raw");
  EXPECT_EQ(vcs_error_user_message(out),
            "That repository could not be opened. It may not exist, or this account may not have "
            "access to it.");
  EXPECT_EQ(vcs_error_category(out), "not_authorized");

  // Kept in a variable so that the check compares pointers: the very same classification object
  // must come back.
  auto twelve_class = std::make_shared<VornErrorClass>(12, "token expired");
  VcsErrorKind twelve{VcsErrorKind::CommandFailed{12, "raw", twelve_class}};
  EXPECT_EQ(std::get<VcsErrorKind::CommandFailed>(reword_repository_access_error(twelve).value)
                .classification,
            twelve_class);
  // Code 7 alone is not enough: without a classification, none is added.
  VcsErrorKind bare{VcsErrorKind::CommandFailed{7, "raw", nullptr}};
  EXPECT_EQ(std::get<VcsErrorKind::CommandFailed>(reword_repository_access_error(bare).value)
                .classification,
            nullptr);
}

}  // namespace
