#pragma once

#include "facilities/toml/fields.hpp"

namespace vorn::revision {

namespace toml_fields = facilities::toml::fields;

}  // namespace vorn::revision
