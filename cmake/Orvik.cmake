# Project code is warning-free; third-party headers come in as system includes.
set(ORVIK_WARNINGS -Wall -Wextra -Werror)
# GCC 12 at -O2/-O3 reports -Wrestrict from inside libstdc++'s own string code (GCC bug
# 105329), not from ours; it stays a warning there so Release builds are not blocked.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND ORVIK_WARNINGS -Wno-error=restrict)
endif()

# orvik_library(NAME DIR [DEPS ...] [EXCLUDE subdir ...]): one static library from the
# sources in DIR and its subfolders (a module that grew into a folder of files stays in
# its layer's library), except the subfolders that are libraries of their own.
function(orvik_library name dir)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  get_filename_component(absdir ${dir} ABSOLUTE)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${absdir}/*.cpp)
  foreach(sub ${ARG_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "^${absdir}/${sub}/")
  endforeach()
  if(NOT srcs)
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${stub} "// ${name} has no sources yet\n")
    set(srcs ${stub})
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${ORVIK_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# orvik_test(NAME DIR LIBS...): one GoogleTest program from the sources under DIR. Suites whose name
# begins with "E2E" are labelled e2e, all others unit.
function(orvik_test name dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_compile_options(${name} PRIVATE ${ORVIK_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    ORVIK_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data"
    ORVIK_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} TEST_FILTER "-E2E*" PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)
  gtest_discover_tests(${name} TEST_FILTER "E2E*" PROPERTIES LABELS e2e DISCOVERY_TIMEOUT 60)
endfunction()
