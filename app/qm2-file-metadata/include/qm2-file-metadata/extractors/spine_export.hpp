#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "facilities/runtime/clock.hpp"
#include "qm2-core/file_metadata.hpp"
#include "qm2-file-metadata/worker_pool.hpp"

namespace qm2::file_metadata {

// The editor's command-line executable inside an install folder.
inline constexpr const char* kSpineExecutable = "Spine";
// The editor version an export asks for.
inline constexpr const char* kSpineExportVersion = "4.3.XX";

// Where the installed editor is recorded. On this platform the two install records come
// from settings; the standard places default to "Spine" along PATH.
struct SpineLocator {
  std::function<std::optional<std::string>()> user_install;     // the per-user install folder
  std::function<std::optional<std::string>()> machine_install;  // the machine-wide location
  std::optional<std::vector<std::filesystem::path>> standard_executables;
};

// How an export failed.
struct SpineExportOutcome {
  enum class Kind { NotInstalled, ProfessionalRequired, Failed, Timeout };
  Kind kind;
  std::string message;  // Failed only
  // NotInstalled, ProfessionalRequired, Timeout, or Failed("…") with the message quoted.
  std::string debug() const;
  friend bool operator==(const SpineExportOutcome&, const SpineExportOutcome&) = default;
};

struct SpineExportOptions {
  SpineLocator locator;
  std::chrono::seconds limit{120};
  // Polls of the editor and the time limit; the machine's clock when null.
  facilities::runtime::SleepClock* clock = nullptr;
};

// The editor executable the locator names, when one exists.
std::optional<std::filesystem::path> find_spine_editor(const SpineLocator& locator);

// The export settings file for a page size (2048 packs power-of-two pages).
std::string spine_export_settings(std::uint32_t page_size);

// Exports `project` to the binary skeleton format into `export_dir` with the editor's command
// line, retrying with larger atlas pages (3072, then 4096) when an image does not fit.
std::expected<void, SpineExportOutcome> run_spine_export(const std::filesystem::path& project,
                                                         const std::filesystem::path& export_dir,
                                                         const SpineExportOptions& options = {});

// Thumbnails of Spine projects: exported by the installed editor, rendered by the thumbnail
// worker. UnsupportedFormat without a worker pool or an editor. No metadata.
class SpineExportExtractor final : public core::Extractor {
 public:
  explicit SpineExportExtractor(std::shared_ptr<ThumbWorkerPool> pool,
                                SpineExportOptions options = {})
      : pool_(std::move(pool)), options_(std::move(options)) {}
  std::vector<std::string> extensions() const override { return {"spine"}; }
  core::ExtractResult<core::Extraction> extract(std::span<const std::uint8_t> bytes,
                                                std::uint32_t max_size, std::string_view extension,
                                                std::string_view path) const override;

 private:
  std::shared_ptr<ThumbWorkerPool> pool_;
  SpineExportOptions options_;
};

}  // namespace qm2::file_metadata
