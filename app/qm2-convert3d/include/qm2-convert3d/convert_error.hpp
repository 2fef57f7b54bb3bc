#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace qm2::convert3d {

// The one error of every reader and converter of this component; `kind` numbers are stable.
struct ConvertError {
  enum class Kind : std::uint8_t {
    LoadFailed = 0,
    AnimationFailed = 1,
    NoGeometry = 2,
    SkinWithoutBones = 3,
    Io = 4,
    Cancelled = 5,
  };
  Kind kind = Kind::LoadFailed;
  std::string message;   // LoadFailed, AnimationFailed
  std::error_code code;  // Io

  static ConvertError load_failed(std::string text) {
    return {Kind::LoadFailed, std::move(text), {}};
  }
  static ConvertError animation_failed(std::string text) {
    return {Kind::AnimationFailed, std::move(text), {}};
  }
  static ConvertError io(std::error_code ec) { return {Kind::Io, {}, ec}; }
  static ConvertError cancelled() { return {Kind::Cancelled, {}, {}}; }
  static ConvertError no_geometry() { return {Kind::NoGeometry, {}, {}}; }
  static ConvertError skin_without_bones() { return {Kind::SkinWithoutBones, {}, {}}; }

  // The text the desktop shows.
  std::string display() const;
};

}  // namespace qm2::convert3d
