target_link_libraries(${stem} PRIVATE vorn-alloc)
# One peer program per other allocator, linked against it (cmake/third_party/alloc.cmake);
# alloc_bench runs them as children and prints every ratio in one table.
foreach(peer jemalloc mimalloc tcmalloc)
  string(TOUPPER ${peer} upper)
  add_executable(alloc_peer_${peer} ${CMAKE_CURRENT_SOURCE_DIR}/alloc_peer.cpp)
  target_compile_definitions(alloc_peer_${peer} PRIVATE ALLOC_PEER_NAME="${peer}")
  target_link_libraries(alloc_peer_${peer} PRIVATE ${QM_${upper}_LIBRARY} benchmark::benchmark
                                                   Threads::Threads ${CMAKE_DL_LIBS})
  add_dependencies(${stem} alloc_peer_${peer})
endforeach()
