#pragma once

#include "vorn-storage/store_config.hpp"

namespace vorn::revision {

// The store cache settings record lives with the stores; the configuration files carry it.
using StoreConfig = vorn::storage::StoreConfig;

}  // namespace vorn::revision
