#pragma once

#include <cstddef>
#include <string>

namespace facilities::text {

// `length` characters drawn evenly from A-Z, a-z and 0-9 with the kernel's random source
// (getrandom(2)), for names others must not guess (scratch files). Thread-safe.
std::string random_alphanumeric(std::size_t length);

}  // namespace facilities::text
