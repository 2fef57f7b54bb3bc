#pragma once

#include "vorn-base/env_text.hpp"

namespace vorn::io::detail {

using base::parse_trimmed_count;
using base::read_env_text;
using base::write_stderr_line;

}  // namespace vorn::io::detail
