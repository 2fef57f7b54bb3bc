#pragma once

#include <expected>
#include <string_view>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/revision_state.hpp"

namespace vorn::revision {

// Takes the file-metadata value (the first 32 bytes of the node's entry) of `path` in `source`
// over into the node of the same path in `staged`; nothing else of `staged` changes. A path
// missing on either side is skipped with a debug record ("Merge metadata skipped due to
// missing 'source' node for {}", "... 'staged' ..."). The staged block is changed under its
// write lock and registered with the staged state once, by the run that first marked it.
// Errors: "deserializing metadata block", "deserializing staged metadata block". Safe to run
// for many paths of the same states at once.
std::expected<void, error_set::MergeError> merge_file_metadata(std::string_view path,
                                                               const SharedState& source,
                                                               const SharedState& staged,
                                                               const SharedRepository& repository);

}  // namespace vorn::revision
