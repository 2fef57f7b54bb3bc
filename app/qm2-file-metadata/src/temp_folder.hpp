#pragma once

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "qm2-core/file_metadata.hpp"

namespace qm2::file_metadata {

// A fresh private folder under TMPDIR (else /tmp), removed with everything in it when the
// object goes, whatever the outcome (removal errors are ignored).
struct TempFolder {
  std::filesystem::path path;
  TempFolder() = default;
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

// Creates `temp`'s folder, named `prefix` and six random characters.
inline core::ExtractResult<std::filesystem::path> make_temp_folder(TempFolder& temp,
                                                                   const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr)
    return std::unexpected(core::ExtractError::io({errno, std::generic_category()}));
  temp.path = tmpl;
  return temp.path;
}

}  // namespace qm2::file_metadata
