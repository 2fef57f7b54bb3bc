#pragma once

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace testing_support {

// Bytes freed but still resident that are not the code's own: AddressSanitizer keeps freed
// blocks in a quarantine (256 MiB unless ASAN_OPTIONS sets quarantine_size_mb) to catch late
// uses, and a process that frees large buffers fills it. A peak-memory bound allows for it in
// a sanitizer build (a child started with the same ASAN_OPTIONS holds as much); elsewhere 0.
inline std::uint64_t sanitizer_held_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  std::uint64_t mib = 256;
  if (const char* opts = std::getenv("ASAN_OPTIONS")) {
    static constexpr std::string_view kKey = "quarantine_size_mb=";
    const std::string_view all(opts);
    if (const auto at = all.find(kKey); at != std::string_view::npos)
      mib = std::strtoull(opts + at + kKey.size(), nullptr, 10);
  }
  return mib << 20;
#else
  return 0;
#endif
}

}  // namespace testing_support
