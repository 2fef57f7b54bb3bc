target_link_libraries(${stem} PRIVATE qm2-desktop qm2-file-metadata qm2-vorn-service vorn vorn-revision)
