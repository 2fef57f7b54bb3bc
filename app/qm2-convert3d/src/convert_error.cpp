/*
 * Turns an error into display text: load and animation failures append their message, Io uses the
 * system's text for the code, and the others are fixed sentences.
 */
#include "qm2-convert3d/convert_error.hpp"

namespace qm2::convert3d {

std::string ConvertError::display() const {
  switch (kind) {
    case Kind::LoadFailed:
      return "failed to load file: " + message;
    case Kind::AnimationFailed:
      return "animation baking failed: " + message;
    case Kind::NoGeometry:
      return "file contains no triangle geometry";
    case Kind::SkinWithoutBones:
      return "skin cluster has no bone node";
    case Kind::Io:
      return code.message();
    case Kind::Cancelled:
      return "conversion cancelled";
  }
  // Reached only if `kind` holds a value outside the enumerators.
  return {};
}

}  // namespace qm2::convert3d
