# The allocator benchmark's peers (tools/packages/alloc.list), linked only by the peer
# benchmark executables. Each replaces malloc and free of the program that links it.
if(QM_BUILD_BENCH)
  find_library(QM_JEMALLOC_LIBRARY NAMES jemalloc)
  find_library(QM_MIMALLOC_LIBRARY NAMES mimalloc)
  # Only the runtime package of tcmalloc is installed, so the library goes by its full name.
  find_library(QM_TCMALLOC_LIBRARY NAMES tcmalloc_minimal libtcmalloc_minimal.so.4)
  foreach(peer JEMALLOC MIMALLOC TCMALLOC)
    if(NOT QM_${peer}_LIBRARY)
      message(FATAL_ERROR "${peer} not found; run tools/install-deps.sh (tools/packages/alloc.list)")
    endif()
  endforeach()
endif()
