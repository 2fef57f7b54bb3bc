target_link_libraries(${stem} PRIVATE qm2-desktop facilities_process)
