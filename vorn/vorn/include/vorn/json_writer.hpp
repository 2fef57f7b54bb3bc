#pragma once

// The library's calls and events write their JSON with the shared writer.
#include "facilities/json/json_writer.hpp"

namespace vorn {
using facilities::json::JsonWriteError;
using facilities::json::JsonWriter;
}  // namespace vorn
