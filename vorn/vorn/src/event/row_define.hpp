#pragma once

#include "vorn/event/record_row.hpp"

// Defines RowFor<T>::get() for record T of vorn::base, named "T", with the given fields.
#define VORN_ROW_DEFINE(T, ...)                                   \
  const RecordRow& RowFor<T>::get() {                             \
    static constexpr FieldRow kFields[] = {__VA_ARGS__};          \
    static constexpr RecordRow kRow = record_row<T>(#T, kFields); \
    return kRow;                                                  \
  }
