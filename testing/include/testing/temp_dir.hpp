#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

// A folder that exists for the lifetime of the object and is removed with everything in it
// when the object is destroyed. Created below the test process's private temporary root.
class TempDir {
 public:
  explicit TempDir(std::string prefix = "t");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

  // Writes `content` to `rel` below the folder, creating parent folders.
  std::filesystem::path write(const std::filesystem::path& rel, std::string_view content) const;
  std::string read(const std::filesystem::path& rel) const;

 private:
  std::filesystem::path path_;
};

// The library's temporary files found in `folder` or below it (names ending in ".~vorntemp"
// or ".vorntmp"), as paths relative to `folder`; empty when a write left nothing behind.
std::vector<std::string> leftover_temporaries(const std::filesystem::path& folder);

// Every file, link and folder below `root` except the repository folders ".vorn", ".hvc"
// and ".git": relative path ("/"-separated) -> the file's bytes, "-> <target>" for a link,
// "" for a folder (whose key ends in "/"). For comparing working trees.
std::map<std::string, std::string> tree_contents(const std::filesystem::path& root);

// The private temporary root that qm_test_main made for this test process; HOME, TMPDIR,
// QM2_DATA_DIR, VORN_GLOBAL_PATH and the XDG folders all point below it.
const std::filesystem::path& test_root();

// Makes the per-process root and sets the environment. Called once by qm_test_main.
void install_test_environment();

}  // namespace testing_support
