target_link_libraries(${stem} PRIVATE vorn-error-set)
set(bench_counts_allocations ON)
