#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qm2::operations {

// What these services need of the desktop shell's application handle. The shell implements
// it; tests use a recording fake. Implementations must be safe for concurrent calls.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Delivers `name` with the JSON text `payload` to every front-end window and in-process
  // listener. Error: the shell's emission error text.
  virtual std::expected<void, std::string> emit(std::string_view name, std::string payload) = 0;
  // The folder of the running executable's resources, when the shell knows it.
  virtual std::optional<std::filesystem::path> resource_dir() const = 0;
};

}  // namespace qm2::operations
