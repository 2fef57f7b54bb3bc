# The line diff of facilities/text: dtl's header-only O(NP) sequence diff
# (tools/packages/text.list).
find_path(QM_DTL_INCLUDE_DIR dtl/dtl.hpp REQUIRED)
if(NOT TARGET qm::dtl)
  add_library(qm::dtl INTERFACE IMPORTED)
  target_include_directories(qm::dtl SYSTEM INTERFACE ${QM_DTL_INCLUDE_DIR})
endif()
