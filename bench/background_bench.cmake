target_link_libraries(${stem} PRIVATE qm2-vcs facilities_process)
