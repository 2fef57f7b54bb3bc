target_link_libraries(${stem} PRIVATE vorn-revision facilities_process)
