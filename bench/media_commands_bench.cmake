target_link_libraries(${stem} PRIVATE qm2-desktop qm2-file-metadata facilities_capture facilities_process qm_xvfb qm::x11)
