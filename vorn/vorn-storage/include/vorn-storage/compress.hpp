#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>

#include "facilities/runtime/semaphore.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-storage/fragment.hpp"

namespace vorn::storage {

using error_set::StorageError;

enum class CompressionMode : std::uint8_t { Zstd = 0, Disabled = 1, Lz4 = 2, Tessel = 3 };

// compress_fragment's answer when the codec output is not below 95 % of the input.
struct NoGain {};

using CompressOutcome = std::variant<LoadedFragment, NoGain, StorageError>;

// Compresses an uncompressed leaf. Only the first size_payload bytes are read. Fragment
// lists, compressed fragments and fragments whose sizes differ are refused. Thread-safe.
CompressOutcome compress_fragment(const Fragment& header, const IoBytes& payload,
                                  CompressionMode mode);

// Decodes a compressed fragment into a buffer of exactly size_content bytes; the header keeps
// the bits under kDecodeKeepMask. A codec this client refuses (Tessel, an unknown bit) fails
// with the NotSupported kind, so readers do not treat it as corruption. Thread-safe.
std::expected<LoadedFragment, StorageError> decompress_fragment(
    const Fragment& header, std::span<const std::uint8_t> payload);

// The zstd level, read once from VORN_COMPRESSION_LEVEL (1..22, else 6).
int compression_level();
// The level rule applied to one text (unset = nullopt).
int compression_level_from_text(const char* text);

// Contexts kept for reuse in the two pools right now (for tests).
std::size_t pooled_compression_contexts();
std::size_t pooled_decompression_contexts();

// The process-wide compress task limit: set by every call's context set-up; the semaphore
// is made once, on first use, from the value then (none when it is 0).
void set_compress_task_limit_setting(std::uint64_t limit);
const std::optional<facilities::runtime::Semaphore>& compress_task_limit();

}  // namespace vorn::storage
