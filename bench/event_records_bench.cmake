target_link_libraries(${stem} PRIVATE vorn vorn-revision facilities_process)
