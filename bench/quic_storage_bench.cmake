target_link_libraries(${stem} PRIVATE vorn-transport quic-test-server)
