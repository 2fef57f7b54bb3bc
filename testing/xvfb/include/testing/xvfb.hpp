#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>

namespace testing_support {

// A private X server of the given screen size, started with `Xvfb -displayfd` so it picks a
// free display number; listens on no TCP port. Stopped (its own pid only) on destruction.
class Xvfb {
 public:
  // Fails with the reason when Xvfb is missing or does not come up.
  static std::expected<Xvfb, std::string> start(int width, int height);
  Xvfb(Xvfb&& other) noexcept;
  Xvfb& operator=(Xvfb&&) = delete;
  ~Xvfb();

  // ":N", for DISPLAY.
  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }

 private:
  Xvfb(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  pid_t pid_ = -1;
  std::string display_;
};

// Saves the whole screen of `display` as a PNG with ImageMagick's `import -window root`.
std::expected<void, std::string> screenshot(const std::string& display,
                                            const std::filesystem::path& png);

}  // namespace testing_support

namespace testing_support {

// One private X server for the whole test process, started on first call with the given size
// (later calls get the same server whatever they ask), with DISPLAY pointed at it. The error is
// the reason no server could start: tests skip with it.
std::expected<std::string, std::string> process_display(int width, int height);

}  // namespace testing_support

namespace testing_support {

// The colour of one pixel of a PNG as ImageMagick prints it, e.g. "srgb(42,111,151)".
std::expected<std::string, std::string> pixel_at(const std::filesystem::path& png, int x, int y);

// Keeps a copy of a screenshot at $QM_SAVE_SCREENSHOTS/<name> when that variable is set, so a
// developer can look at what a test saw.
void keep_screenshot(const std::filesystem::path& png, const std::string& name);

}  // namespace testing_support
