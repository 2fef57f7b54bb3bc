/*
 * Reads one line of git or Git LFS progress and returns a message with or without a percentage, or
 * nothing. parse_git_progress_line tries its patterns from the most specific to the most general,
 * and the first match decides. LFS and filtering lines keep their own percentage, while the known
 * phases of a transfer are mapped onto parts of one overall bar.
 */
#include "qm2-git/progress_parser.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

#include "regex.hpp"
#include "text_util.hpp"

namespace qm2::git {
namespace {

using detail::Regex;

const Regex& lfs_transfer_pattern() {
  static const Regex r(
      R"((Uploading|Downloading) LFS objects:\s+(\d+)%\s+\((\d+)/(\d+)\),\s+([\d.]+)\s+(\w+)(?:\s+\|\s+([\d.]+)\s+(\w+)/s)?)");
  return r;
}
const Regex& filtering_pattern() {
  static const Regex r(R"(^(Filtering content):\s+(\d+)%\s+\(\d+/\d+\))");
  return r;
}
const Regex& git_phase_pattern() {
  static const Regex r(R"((?:remote:\s*)?([\w\s]+?):\s+(\d+)%\s+\(\d+/\d+\))");
  return r;
}

template <class T>
std::optional<T> parse_uint(std::string_view s) {
  T v{};
  // Unicode digits match \d but are not ASCII: from_chars refuses them, as the number must be.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The pattern lets text like "1.2.3" through; the check that all of it was read refuses that, and
// the fixed format refuses exponents.
std::optional<double> parse_double(std::string_view s) {
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Casting a double outside the range of std::uint64_t is undefined, so both ends are cut off
// first. The negated test also catches NaN.
std::uint64_t saturate(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

struct PhaseRange {
  std::string_view name;
  unsigned offset;
  unsigned span;
};
// Start and width of each phase on the overall bar, in percent. Names must match git's wording
// exactly.
constexpr PhaseRange kPhaseRanges[] = {
    {"Enumerating objects", 0, 5}, {"Counting objects", 0, 5},   {"Compressing objects", 5, 5},
    {"Receiving objects", 10, 80}, {"Resolving deltas", 90, 10}, {"Updating files", 90, 10},
};

// The values passed here stay below 2e10, so the buffer has ample room.
std::string fixed(double v, int decimals) {
  // printf rounds the exact binary value to nearest, ties to even.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

}  // namespace

std::uint64_t size_unit_multiplier(std::string_view unit) {
  if (unit == "GB") return 1'000'000'000;
  if (unit == "MB") return 1'000'000;
  if (unit == "KB") return 1'000;
  return 1;
}

// The unit is chosen before rounding, so 999'999 bytes read "1000 KB".
std::string format_transfer_size(std::uint64_t bytes) {
  const double b = static_cast<double>(bytes);
  if (bytes >= 1'000'000'000) return fixed(b / 1e9, 1) + " GB";
  if (bytes >= 1'000'000) return fixed(b / 1e6, 1) + " MB";
  if (bytes >= 1'000) return fixed(b / 1e3, 0) + " KB";
  return std::to_string(bytes) + " B";
}

std::vector<vcs::ProgressUpdate> parse_git_progress_line(std::string_view line) {
  using vcs::ProgressUpdate;
  // Has to come before the phase pattern, which would match the same line and lose the sizes.
  if (auto m = lfs_transfer_pattern().match(line)) {
    const auto& g = *m;
    const auto pct = parse_uint<std::uint8_t>(*g[2]);
    const auto done = parse_uint<std::uint64_t>(*g[3]);
    const auto total = parse_uint<std::uint64_t>(*g[4]);
    const auto size = parse_double(*g[5]);
    if (!pct || !done || !total || !size) return {};
    // "1.5" and "MB" give 1'500'000 bytes, which the message shows as "1.5 MB" again.
    const std::uint64_t bytes = saturate(*size * static_cast<double>(size_unit_multiplier(*g[6])));
    std::optional<std::uint64_t> rate;
    if (g[7]) {
      if (auto r = parse_double(*g[7])) {
        const std::uint64_t mult = g[8] ? size_unit_multiplier(*g[8]) : 1;
        rate = saturate(*r * static_cast<double>(mult));
      }
    }
    std::string text = std::string(*g[1]) + " LFS objects (" + std::to_string(*done) + "/" +
                       std::to_string(*total) + ") \u00b7 " + format_transfer_size(bytes);
    if (rate && *rate != 0) text += " \u00b7 " + format_transfer_size(*rate) + "/s";
    return {ProgressUpdate::message(std::move(text)), ProgressUpdate::percent(*pct)};
  }
  if (auto m = filtering_pattern().match(line)) {
    const auto& g = *m;
    std::vector<ProgressUpdate> out{ProgressUpdate::message(std::string(*g[1]))};
    // A percentage that does not fit leaves the message standing alone.
    if (auto pct = parse_uint<std::uint8_t>(*g[2])) out.push_back(ProgressUpdate::percent(*pct));
    return out;
  }
  if (auto m = git_phase_pattern().match(line)) {
    const auto& g = *m;
    const std::string phase(detail::trim_unicode_space(*g[1]));
    const auto pct = parse_uint<std::uint8_t>(*g[2]);
    if (!pct) return {};
    // A phase missing from the table keeps the full range, so its own percentage passes through.
    unsigned offset = 0, span = 100;
    for (const auto& r : kPhaseRanges) {
      if (r.name == phase) {
        offset = r.offset;
        span = r.span;
      }
    }
    // Multiplying comes before the integer division, which would otherwise give 0 for values below
    // 100. Receiving objects at 50 gives 10 + 80 * 50 / 100 = 50.
    const unsigned overall = std::min(100u, offset + span * *pct / 100);
    return {ProgressUpdate::message(phase),
            ProgressUpdate::percent(static_cast<std::uint8_t>(overall))};
  }
  return {};
}

}  // namespace qm2::git
