target_link_libraries(${stem} PRIVATE vorn-transport vorn-grpc-test-server vorn-proto)
