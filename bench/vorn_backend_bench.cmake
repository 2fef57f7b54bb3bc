target_link_libraries(${stem} PRIVATE qm2-vorn vorn vorn-revision facilities_process qm_vorn_service_child)
add_dependencies(${stem} vorn-service-bin)
target_compile_definitions(${stem} PRIVATE QM_VORN_SERVICE_EXE="$<TARGET_FILE:vorn-service-bin>")
