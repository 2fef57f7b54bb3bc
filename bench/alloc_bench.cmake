target_link_libraries(${stem} PRIVATE vorn-alloc)
if(QM_REPLACE_ALLOCATOR)
  target_link_libraries(${stem} PRIVATE vorn-alloc-override)
endif()
