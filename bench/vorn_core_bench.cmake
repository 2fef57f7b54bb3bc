target_link_libraries(${stem} PRIVATE qm2-vorn-service qm2-vcs facilities_process)
