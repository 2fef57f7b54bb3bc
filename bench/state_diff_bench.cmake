target_link_libraries(${stem} PRIVATE vorn-revision state_builder facilities_process)
