#pragma once

#include <memory>

namespace qm2::file_metadata {
class ModelTools;
}

namespace qm2::convert3d {

// The converter and the model statistics behind the 3D thumbnail extractor's interface:
// materials kept, no animations, referenced files read only when they resolve to regular
// files inside the root the extractor names.
std::shared_ptr<file_metadata::ModelTools> make_model_tools();

}  // namespace qm2::convert3d
