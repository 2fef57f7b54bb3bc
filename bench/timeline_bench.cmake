target_link_libraries(${stem} PRIVATE qm2-git-service facilities_process)
