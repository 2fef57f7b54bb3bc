#pragma once

#include "facilities/toml/writer.hpp"

namespace vorn::revision {

using facilities::toml::toml_key;
using facilities::toml::toml_string;
using facilities::toml::TomlWriter;

}  // namespace vorn::revision
