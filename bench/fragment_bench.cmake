target_link_libraries(${stem} PRIVATE vorn-storage storage_fakes facilities_process facilities_codec vorn-base)
