target_link_libraries(${stem} PRIVATE vorn-storage facilities_process facilities_codec vorn-base)
