#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qm2::file_metadata {

// A structured-storage (compound) file opened over bytes in memory, which must outlive it.
// Paths are "/" then stream names joined by "/". Thread-safe per object; objects are cheap.
class CompoundFile {
 public:
  // The reader's error text when the bytes are not a compound file or the container is damaged.
  static std::expected<CompoundFile, std::string> open(std::span<const std::uint8_t> bytes);
  CompoundFile(CompoundFile&&) noexcept;
  CompoundFile& operator=(CompoundFile&&) noexcept;
  ~CompoundFile();

  bool has_stream(std::string_view path) const;
  // The whole stream: none when it does not exist, else its bytes or the read error's text.
  // A stream that claims more bytes than the container holds is a read error.
  std::optional<std::expected<std::vector<std::uint8_t>, std::string>> read_stream(
      std::string_view path) const;

 private:
  struct State;
  explicit CompoundFile(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qm2::file_metadata
