#pragma once

// Bodies of the 3D preview commands: the direct conversion with throttled progress events,
// and the inspection and repair of GLB files written by outside tools.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "facilities/process/child.hpp"
#include "facilities/process/command.hpp"
#include "facilities/runtime/clock.hpp"
#include "facilities/text/uuid.hpp"
#include "qm2-convert3d/progress.hpp"
#include "qm2-operations/app_handle.hpp"

namespace desktop::three_d {

// Forwards the converter's progress as "three_d:progress" events, at most one per whole
// percent change and 50 ms within a stage; a stage change always goes out.
class PreviewProgress final : public qm2::convert3d::ConvertProgress {
 public:
  PreviewProgress(qm2::operations::AppHandle& app, std::shared_ptr<std::atomic<bool>> cancel,
                  facilities::text::Uuid request_id,
                  facilities::runtime::SleepClock& clock = facilities::runtime::system_clock());
  bool is_cancelled() const override;
  void report(qm2::convert3d::ConvertStage stage, float fraction) override;

 private:
  struct LastEmit {
    std::string stage;
    std::uint8_t percent = 0;
    facilities::runtime::Clock::time_point at;
  };
  qm2::operations::AppHandle& app_;
  std::shared_ptr<std::atomic<bool>> cancel_;
  facilities::text::Uuid request_id_;
  facilities::runtime::SleepClock& clock_;
  std::mutex mutex_;
  std::optional<LastEmit> last_emit_;
};

// The "three_d:progress" payload.
std::string progress_payload(const facilities::text::Uuid& request_id, std::string_view stage,
                             float fraction);

// Converts a file the converter reads itself; the animation display names, or the error text.
// Referenced files are read only inside `root` (the project root; the model's folder when
// absent).
std::expected<std::vector<std::string>, std::string> run_direct_conversion(
    const std::string& input_path, const std::string& output_path,
    const std::optional<std::string>& animation, PreviewProgress& progress,
    const std::optional<std::filesystem::path>& root = std::nullopt);

// Checks a GLB written by an outside tool for geometry and repairs samplers and skinned nodes.
std::expected<void, std::string> fix_usd_glb(const std::string& path);
std::expected<std::vector<std::string>, std::string> read_glb_animation_names(
    const std::string& path);

// Converts any other file through the toolchain's `usdcat` (flatten to GLB), then repairs the GLB
// and lists its animations; the names, or the error text. The tool is looked at every 50 ms on
// `clock`, ended on cancellation or after 180 s, and always reaped.
std::expected<std::vector<std::string>, std::string> run_usd_conversion(
    const std::string& input_path, const std::string& output_path,
    const std::optional<std::filesystem::path>& usd_dir, const std::function<bool()>& cancelled,
    facilities::runtime::SleepClock& clock = facilities::runtime::system_clock());

// The environment the tool runs with, over an empty one: PATH of the toolchain's bin, lib and
// python310 folders then the system's binary folders, LD_LIBRARY_PATH of lib, and TMPDIR when
// `tmpdir` is set. A toolchain folder holding ":" cannot be listed and is refused.
std::expected<std::vector<facilities::process::EnvChange>, std::string> usdcat_environment(
    const std::filesystem::path& usd_dir, const std::optional<std::string>& tmpdir);

// "exit code: N" (hexadecimal when bit 31 is set), or "signal N".
std::string exit_status_text(const facilities::process::ExitStatus& status);

// The last 300 characters of the tool's error stream, kept while it is read: only a bounded
// tail of bytes is held, and a stream that is not UTF-8 gives the empty text.
class ErrorTail {
 public:
  void append(std::string_view bytes);
  std::string text() const;

 private:
  std::string tail_;
  bool valid_ = true;
  int pending_ = 0;  // continuation bytes still owed by the last lead byte
  std::uint32_t code_ = 0;
  int length_ = 0;
};

}  // namespace desktop::three_d
