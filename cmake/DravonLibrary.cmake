# dravon_library(NAME <target> [DEPS <targets...>] [TEST_DEPS <targets...>])
# One folder is one static library: sources under src/ (main.cpp excluded),
# tests under tests/ built into one GoogleTest binary, each test run in its own process.
function(dravon_library)
  cmake_parse_arguments(ARG "" "NAME" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  list(FILTER sources EXCLUDE REGEX "/src/main\\.cpp$")
  if(NOT sources)
    # A library whose modules have not arrived yet still links.
    set(placeholder "${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}_empty.cpp")
    file(WRITE "${placeholder}" "namespace dravon {}\n")
    set(sources "${placeholder}")
  endif()
  add_library(${ARG_NAME} STATIC ${sources})
  target_include_directories(${ARG_NAME} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS} dravon_sanitize Threads::Threads)
  target_link_libraries(${ARG_NAME} PRIVATE dravon_warnings)
  target_precompile_headers(${ARG_NAME} PRIVATE <nlohmann/json.hpp> <string> <vector> <expected>)

  file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
  if(DRAVON_BUILD_TESTS AND tests)
    add_executable(${ARG_NAME}_tests ${tests})
    target_link_libraries(${ARG_NAME}_tests PRIVATE ${ARG_NAME} ${ARG_TEST_DEPS}
      GTest::gtest GTest::gmock GTest::gtest_main dravon_warnings)
    target_include_directories(${ARG_NAME}_tests PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/tests")
    target_precompile_headers(${ARG_NAME}_tests PRIVATE <nlohmann/json.hpp> <gtest/gtest.h>)
    gtest_discover_tests(${ARG_NAME}_tests
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 120
      WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
  endif()
endfunction()
