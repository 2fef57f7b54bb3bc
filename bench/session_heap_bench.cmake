# The remote is the test support's loopback server: the program exists only beside the tests.
if(TARGET vorn-loopback-remote)
  target_link_libraries(${stem} PRIVATE vorn vorn-revision vorn-transport vorn-loopback-remote
                        facilities_process)
else()
  set_target_properties(${stem} PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
# The heap is read with mallinfo2: the C library's allocator stays in place.
set(bench_counts_allocations ON)
