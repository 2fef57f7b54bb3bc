# The remote is the test support's loopback server: the program exists only beside the tests.
if(TARGET vorn-loopback-remote)
  target_link_libraries(${stem} PRIVATE qm2-desktop qm2-file-metadata qm2-vorn-service vorn
                        vorn-revision vorn-loopback-remote)
else()
  set_target_properties(${stem} PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
# The program child_peak runs git under, built beside the benchmark.
add_executable(submit_memory_peak_wrapper submit_memory_peak_wrapper.cpp)
add_dependencies(${stem} submit_memory_peak_wrapper)
