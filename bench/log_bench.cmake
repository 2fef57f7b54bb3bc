target_link_libraries(${stem} PRIVATE qm2-logging)
