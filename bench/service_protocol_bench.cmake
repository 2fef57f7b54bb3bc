target_link_libraries(${stem} PRIVATE vorn nlohmann_json::nlohmann_json)
