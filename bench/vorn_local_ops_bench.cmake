target_link_libraries(${stem} PRIVATE qm2-vorn-service vorn vorn-revision facilities_process)
