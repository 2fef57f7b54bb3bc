#pragma once

#include <string>

#include "vorn-error-set/address.hpp"
#include "vorn-revision/repository.hpp"

namespace vorn::revision {

// " (its mutable store bucket was found corrupt and set aside as <file>)" when the bucket that
// holds the mutable record `key` of the repository's store was once set aside, " (its
// mutable store bucket file <file> is missing)" when that bucket's file is gone where its
// group says one must be; empty otherwise. For errors about a record that is missing where
// one must be.
std::string set_aside_note(const Repository& repository, const error_set::Hash& key);

}  // namespace vorn::revision
