# qm_component(<name>
#   [DEPS <public targets...>] [PRIVATE_DEPS <targets...>]
#   [TEST_DEPS <targets...>] [TEST_LABEL unit|integration] [TEST_ENV VAR=value...])
#
# Declares one component from the folder that calls it: a static library from src/*.cpp
# (an interface library when there is none) with include/ as its public headers, and one
# test executable from tests/*_test.cpp registered with CTest under the component's name.
function(qm_component name)
  cmake_parse_arguments(C "" "TEST_LABEL" "DEPS;PRIVATE_DEPS;TEST_DEPS;TEST_ENV" ${ARGN})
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
  add_test(NAME ${name} COMMAND ${name}_tests --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES LABELS ${C_TEST_LABEL} TIMEOUT 300)
  if(C_TEST_ENV)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${C_TEST_ENV}")
  endif()
endfunction()

# qm_env_test(<name> COMMAND <exe> [args...] ENV VAR=value...)
# A further CTest entry that runs an existing test executable under its own environment,
# for choices a process makes once from environment variables.
function(qm_env_test name)
  cmake_parse_arguments(E "" "LABEL" "COMMAND;ENV" ${ARGN})
  if(NOT QM_BUILD_TESTS)
    return()
  endif()
  add_test(NAME ${name} COMMAND ${E_COMMAND})
  if(NOT E_LABEL)
    set(E_LABEL unit)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS ${E_LABEL} ENVIRONMENT "${E_ENV}" TIMEOUT 300)
endfunction()

# Our executables run on the Vorn allocator: the replaced global operator new/delete.
# Sanitizer and valgrind builds turn QM_REPLACE_ALLOCATOR off and keep the C library's.
function(qm_use_vorn_allocator target)
  if(QM_REPLACE_ALLOCATOR)
    target_link_libraries(${target} PRIVATE vorn-alloc-override)
  endif()
endfunction()
