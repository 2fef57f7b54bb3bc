target_link_libraries(${stem} PRIVATE facilities_codec facilities_process)
