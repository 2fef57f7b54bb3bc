target_link_libraries(${stem} PRIVATE vorn-revision vorn-storage vorn-io facilities_process state_builder)
