#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <qm2-core/file_metadata.hpp>

namespace desktop {

// One INFO event of target "app": its message and its fields.
using RegistrationLog =
    std::function<void(const std::string& message, const nlohmann::json& fields)>;

// The extractor tables of the run: the built-in families; with the 3D toolchain folder the
// shared warm pool of "qm-thumb-worker" processes (when that executable is there) and the 3D,
// Spine and Cinema 4D extractors; with the media-information folder its metadata extractor
// (when its library loads). Never fails: what cannot be set up is left out and logged. The log
// goes to the application log when `log` is empty.
std::shared_ptr<const qm2::core::ExtractorRegistry> register_extractors(
    const std::optional<std::filesystem::path>& f3d_dir,
    const std::optional<std::filesystem::path>& mediainfo_dir, RegistrationLog log = {});

}  // namespace desktop
