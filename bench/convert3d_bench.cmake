target_link_libraries(${stem} PRIVATE qm2-convert3d facilities_image)
target_compile_definitions(${stem} PRIVATE QM_BENCH_FIXTURES="${CMAKE_SOURCE_DIR}/app/qm2-convert3d/tests/data")
