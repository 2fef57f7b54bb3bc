target_link_libraries(${stem} PRIVATE qm2-vorn-service qm2-git-service vorn vorn-revision facilities_process)
