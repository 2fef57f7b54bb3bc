target_link_libraries(${stem} PRIVATE qm2-desktop facilities_webview qm_xvfb qm::gtk3)
