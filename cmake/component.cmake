# Source file names inside the binaries (__FILE__, std::source_location, so error trace
# locations) are repository-relative, whether the compiler saw an absolute path or, through
# ccache's base folder, one relative to the build folder. Debug information keeps real paths.
# ccache leaves prefix maps out of its hash, so a definition naming the mapping keeps objects
# built without it from being reused.
file(RELATIVE_PATH QM_SOURCE_FROM_BUILD ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
string(REGEX REPLACE "/+$" "" QM_SOURCE_FROM_BUILD "${QM_SOURCE_FROM_BUILD}")
add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
if(QM_SOURCE_FROM_BUILD)
  add_compile_options(-fmacro-prefix-map=${QM_SOURCE_FROM_BUILD}/=)
endif()
add_compile_definitions(QM_REPOSITORY_RELATIVE_FILE_NAMES=1)

# The sanitizer pass of CI (tools/test.sh) runs the tests labelled "asan": every
# component's test carries the label unless it is declared NO_ASAN (a slow integration suite
# may say so), and the target qm_asan_tests builds exactly the executables those tests run.
function(qm_asan_subset target)
  if(NOT TARGET qm_asan_tests)
    add_custom_target(qm_asan_tests)
  endif()
  add_dependencies(qm_asan_tests ${target})
endfunction()

# qm_component(<name>
#   [DEPS <public targets...>] [PRIVATE_DEPS <targets...>]
#   [TEST_DEPS <targets...>] [TEST_LABEL unit|integration] [TEST_ENV VAR=value...] [NO_ASAN]
#   [TEST_SHARDS <n>])
#
# Declares one component from the folder that calls it: a static library from src/*.cpp
# (an interface library when there is none) with include/ as its public headers, and one
# test executable from tests/*_test.cpp registered with CTest under the component's name,
# labelled TEST_LABEL (default unit) and "asan" unless NO_ASAN. TEST_SHARDS: see qm_add_test.
function(qm_component name)
  cmake_parse_arguments(C "NO_ASAN" "TEST_LABEL;TEST_SHARDS" "DEPS;PRIVATE_DEPS;TEST_DEPS;TEST_ENV" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${C_DEPS} PRIVATE ${C_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${C_DEPS})
  endif()

  if(NOT QM_BUILD_TESTS)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  if(NOT tests)
    return()
  endif()
  if(NOT C_TEST_LABEL)
    set(C_TEST_LABEL unit)
  endif()
  add_executable(${name}_tests ${tests})
  qm_use_vorn_allocator(${name}_tests)
  target_link_libraries(${name}_tests PRIVATE ${name} ${C_TEST_DEPS} qm_test_main)
  target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_definitions(${name}_tests PRIVATE QM_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  qm_test_code_flags(${name}_tests)
  set(labels ${C_TEST_LABEL})
  if(NOT C_NO_ASAN)
    list(APPEND labels asan)
    qm_asan_subset(${name}_tests)
  endif()
  qm_add_test(${name} "${labels}" "${C_TEST_ENV}" "${C_TEST_SHARDS}" ${name}_tests --gtest_brief=1)
endfunction()

# qm_add_test(<name> <labels> <env> <shards> <command...>)
# One CTest entry, or with shards > 1 the entries <name>-shard0 ... <name>-shard<n-1>, which
# split the GoogleTest executable's tests between them (each test runs in exactly one; the
# command's own filter still applies), so a long suite runs on several cores at once. Sharded
# entries start first: a fresh build folder has no timings for CTest to order the run by.
function(qm_add_test name labels env shards)
  if(NOT shards OR shards LESS 2)
    add_test(NAME ${name} COMMAND ${ARGN})
    set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT 300)
    if(env)
      set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}")
    endif()
    return()
  endif()
  math(EXPR last "${shards} - 1")
  foreach(k RANGE ${last})
    set(shard_env ${env} GTEST_TOTAL_SHARDS=${shards} GTEST_SHARD_INDEX=${k})
    add_test(NAME ${name}-shard${k} COMMAND ${ARGN})
    set_tests_properties(${name}-shard${k} PROPERTIES LABELS "${labels}" TIMEOUT 300 COST 100
      ENVIRONMENT "${shard_env}")
  endforeach()
endfunction()

# qm_env_test(<name> COMMAND <exe> [args...] ENV VAR=value... [LABEL unit|integration] [NO_ASAN]
#   [SHARDS <n>])
# A further CTest entry that runs an existing test executable under its own environment,
# for choices a process makes once from environment variables. Labelled "asan" as the
# components' tests are, unless NO_ASAN. SHARDS: see qm_add_test.
function(qm_env_test name)
  cmake_parse_arguments(E "NO_ASAN" "LABEL;SHARDS" "COMMAND;ENV" ${ARGN})
  if(NOT QM_BUILD_TESTS)
    return()
  endif()
  if(NOT E_LABEL)
    set(E_LABEL unit)
  endif()
  set(labels ${E_LABEL})
  if(NOT E_NO_ASAN)
    list(APPEND labels asan)
  endif()
  qm_add_test(${name} "${labels}" "${E_ENV}" "${E_SHARDS}" ${E_COMMAND})
endfunction()

# The tests' own code (the libraries they test keep the build type's flags): optimised at -O1
# with line tables only, about half the compile time of -O2 with full debug information, in
# RelWithDebInfo; the other build types keep their own.
function(qm_test_code_flags target)
  target_compile_options(${target} PRIVATE "$<$<CONFIG:RelWithDebInfo>:-O1;-g1>")
endfunction()

# Our executables run on the Vorn allocator: the replaced global operator new/delete.
# Sanitizer and valgrind builds turn QM_REPLACE_ALLOCATOR off and keep the C library's.
function(qm_use_vorn_allocator target)
  if(QM_REPLACE_ALLOCATOR)
    target_link_libraries(${target} PRIVATE vorn-alloc-override)
  endif()
endfunction()
