target_link_libraries(${stem} PRIVATE vorn-credential vorn-transport vorn-grpc-test-server vorn-proto
                      facilities_process facilities_text)
