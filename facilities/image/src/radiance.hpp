/*
 * Declares the decoder for a whole Radiance file held in memory.
 */
#pragma once

#include "facilities/image/image.hpp"

namespace facilities::image {

Result<Image> decode_radiance(std::span<const std::uint8_t> bytes);

}  // namespace facilities::image
