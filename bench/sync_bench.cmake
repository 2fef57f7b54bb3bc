target_link_libraries(${stem} PRIVATE vorn vorn-revision vorn-loopback-remote facilities_process)
