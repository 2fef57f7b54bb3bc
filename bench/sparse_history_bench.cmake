target_link_libraries(${stem} PRIVATE qm2-git-service qm2-git facilities_process)
