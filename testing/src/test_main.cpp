#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "testing/temp_dir.hpp"

namespace {
// Removes the process's temporary root when the tests end, unless asked to keep it.
class RootCleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    if (getenv("QM_KEEP_TEST_ROOT")) return;
    std::error_code ec;
    std::filesystem::remove_all(testing_support::test_root(), ec);
  }
};
}  // namespace

int main(int argc, char** argv) {
  testing_support::install_test_environment();
  ::testing::InitGoogleMock(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new RootCleanup);
  return RUN_ALL_TESTS();
}
