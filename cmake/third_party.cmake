# Imported targets for the Debian libraries the components link. Each is looked up once here
# so components name a target (qm::zstd) instead of repeating pkg-config calls.
pkg_check_modules(QM_ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(QM_LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(QM_XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(QM_URING REQUIRED IMPORTED_TARGET liburing)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)

add_library(qm::zstd ALIAS PkgConfig::QM_ZSTD)
add_library(qm::lz4 ALIAS PkgConfig::QM_LZ4)
add_library(qm::xxhash ALIAS PkgConfig::QM_XXHASH)
add_library(qm::uring ALIAS PkgConfig::QM_URING)

# BLAKE3: the reference C implementation that Debian ships as sources with its Rust crate.
# Built in place from that folder; nothing of it is copied into the tree.
file(GLOB QM_BLAKE3_DIRS LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT QM_BLAKE3_DIRS)
list(POP_BACK QM_BLAKE3_DIRS QM_BLAKE3_DIR)
if(NOT QM_BLAKE3_DIR OR NOT EXISTS ${QM_BLAKE3_DIR}/blake3.c)
  message(FATAL_ERROR "BLAKE3 C sources not found; run tools/install-deps.sh (package librust-blake3-dev)")
endif()
add_library(qm_blake3 STATIC
  ${QM_BLAKE3_DIR}/blake3.c
  ${QM_BLAKE3_DIR}/blake3_dispatch.c
  ${QM_BLAKE3_DIR}/blake3_portable.c
  ${QM_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
  ${QM_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${QM_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
  ${QM_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(qm_blake3 SYSTEM PUBLIC ${QM_BLAKE3_DIR})
set_target_properties(qm_blake3 PROPERTIES C_VISIBILITY_PRESET hidden)
target_compile_options(qm_blake3 PRIVATE -w -O3)
add_library(qm::blake3 ALIAS qm_blake3)

# Further imported targets, one file an area (cmake/third_party/<area>.cmake), so areas that
# add libraries side by side do not edit one list.
file(GLOB QM_THIRD_PARTY_FILES ${CMAKE_CURRENT_LIST_DIR}/third_party/*.cmake)
list(SORT QM_THIRD_PARTY_FILES)
foreach(f ${QM_THIRD_PARTY_FILES})
  include(${f})
endforeach()
