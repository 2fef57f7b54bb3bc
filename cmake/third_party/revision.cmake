# The repository set-up's TOML reader (tools/packages/revision.list).
find_package(tomlplusplus REQUIRED)
if(NOT TARGET qm::tomlplusplus)
  add_library(qm::tomlplusplus INTERFACE IMPORTED)
  target_link_libraries(qm::tomlplusplus INTERFACE tomlplusplus::tomlplusplus)
  target_compile_definitions(qm::tomlplusplus INTERFACE TOML_HEADER_ONLY=0 TOML_SHARED_LIB=1)
endif()
