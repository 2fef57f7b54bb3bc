target_link_libraries(${stem} PRIVATE qm2-file-metadata facilities_image facilities_process qm::openexr)
