#pragma once

// Extensions the Git side treats as binary files, and the conversion of paths into `git`
// path arguments. Dependency-free on purpose: the Git runner includes it without the cache.

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qm2::file_metadata {

inline constexpr std::array<std::string_view, 50> kBinaryExtensionList = {
    "exe", "dll",   "so",       "dylib",  "bin",    "zip",    "tar",  "gz",    "rar",    "7z",
    "jpg", "jpeg",  "png",      "gif",    "bmp",    "tiff",   "tif",  "tga",   "webp",   "mp3",
    "mp4", "avi",   "mov",      "wav",    "pdf",    "doc",    "docx", "xls",   "xlsx",   "obj",
    "fbx", "blend", "psd",      "c4d",    "dmap",   "dasset", "exr",  "abc",   "ai",     "iff",
    "ma",  "dat",   "afdesign", "sldprt", "sldasm", "slddrw", "dwg",  "fcstd", "schdoc", "pcbdoc",
};

// The set of lower-case binary extensions (no dot), built once and shared. Callers lower-case
// the extension before testing membership. Thread-safe.
inline const std::unordered_set<std::string_view>& binary_extensions() {
  static const std::unordered_set<std::string_view> set = [] {
    std::unordered_set<std::string_view> s;
    s.reserve(kBinaryExtensionList.size());
    s.insert(kBinaryExtensionList.begin(), kBinaryExtensionList.end());
    return s;
  }();
  return set;
}

inline bool is_binary_extension(std::string_view lower_extension) {
  return binary_extensions().contains(lower_extension);
}

// Path texts for a `git` command line: backslashes become slashes; a path holding a line
// feed or carriage return is skipped (it could not be passed safely), the rest keep their
// order. Callers with non-UTF-8 names convert them (U+FFFD) before.
inline std::vector<std::string> git_path_args(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    if (p.find_first_of("\r\n") != std::string::npos) continue;
    std::string text = p;
    std::replace(text.begin(), text.end(), '\\', '/');
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace qm2::file_metadata
