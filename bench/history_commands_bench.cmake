target_link_libraries(${stem} PRIVATE qm2-git-service qm2-git qm2-vcs facilities_json facilities_process)
