target_link_libraries(${stem} PRIVATE qm2-git-service qm2-desktop qm2-vorn-service vorn vorn-revision
                      facilities_process)
