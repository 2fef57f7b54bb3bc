target_link_libraries(${stem} PRIVATE facilities_runtime)
