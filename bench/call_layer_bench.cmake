target_link_libraries(${stem} PRIVATE vorn vorn-revision facilities_process qm_vorn_service_child)
# The service figures run the real vorn-service process.
add_dependencies(${stem} vorn-service-bin)
target_compile_definitions(${stem} PRIVATE QM_VORN_SERVICE_EXE="$<TARGET_FILE:vorn-service-bin>")
