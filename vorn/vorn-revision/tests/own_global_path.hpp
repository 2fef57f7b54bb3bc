/*
 * Redirects an environment variable to a temporary folder while an object lives. The variable is
 * process-wide, so objects with overlapping lives must end in reverse order of creation.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "testing/temp_dir.hpp"

namespace vorn::revision::test {

// Points VORN_GLOBAL_PATH at a folder of the test's own while it lives, then restores it.
class OwnGlobalPath {
 public:
  OwnGlobalPath() {
    // Copied at once, since the setenv below may invalidate the pointer.
    if (const char* old = std::getenv("VORN_GLOBAL_PATH")) saved_ = old;
    ::setenv("VORN_GLOBAL_PATH", folder_.path().c_str(), 1);
  }
  ~OwnGlobalPath() {
    // A variable that was set but empty is put back as empty, not removed.
    if (saved_) {
      ::setenv("VORN_GLOBAL_PATH", saved_->c_str(), 1);
    } else {
      ::unsetenv("VORN_GLOBAL_PATH");
    }
  }
  const std::filesystem::path& path() const { return folder_.path(); }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return folder_ / rel; }
  std::filesystem::path write(const std::filesystem::path& rel, std::string_view text) const {
    return folder_.write(rel, text);
  }
  std::string read(const std::filesystem::path& rel) const { return folder_.read(rel); }

 private:
  // Built before the constructor body and destroyed after the destructor body, so the variable is
  // restored while the folder object still exists.
  testing_support::TempDir folder_;
  std::optional<std::string> saved_;
};

}  // namespace vorn::revision::test
