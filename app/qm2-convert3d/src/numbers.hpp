#pragma once

#include <optional>
#include <string_view>

namespace qm2::convert3d {

// A whole token as a decimal floating-point literal (optional sign, "+" included) or one of
// the words inf, infinity, nan in any case; anything else is no number.
std::optional<double> parse_number_f64(std::string_view token);
// The same, rounded once to the nearest 32-bit float.
std::optional<float> parse_number_f32(std::string_view token);

}  // namespace qm2::convert3d
