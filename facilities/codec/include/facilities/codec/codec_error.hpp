#pragma once

#include <string>

namespace facilities::codec {

// Why a compression or decompression call failed.
enum class CodecErrorKind {
  InvalidArgument,  // a level out of range, or an input larger than the codec can take
  CorruptInput,     // the compressed bytes are malformed or truncated
  SizeMismatch,     // the data decoded to a size other than the one the caller expected
  OutputTooSmall,   // the result does not fit the caller's buffer or size limit
  Internal,         // the library failed for another reason (allocation, context setup)
};

// An error value of the codec wrappers. `message` names the operation and, for zstd,
// carries the library's own error text.
struct CodecError {
  CodecErrorKind kind;
  std::string message;
};

}  // namespace facilities::codec
