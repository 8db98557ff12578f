# dravon_library(NAME <target> [HOT] [DIRS <folders...>] [DEPS <targets...>]
#                [TEST_DEPS <targets...>])
# A library at one of the real seams: the sources of the named folders under src/ (all of src/
# without DIRS; main.cpp excluded), and their tests under tests/ built into one GoogleTest binary,
# each test run in its own process. src/ and tests/ are the include roots, so every include names
# its folder.
# A release build optimises a HOT library (one whose throughput is measured: parsing, decoding,
# relaying) for speed, and every other library for size. The rest waits on the platform, the
# disk or the agents, and its code is what a long-lived worker keeps resident: compiled for size
# it is a third smaller, and so are the pages the kernel maps around what runs.
function(dravon_library)
  cmake_parse_arguments(ARG "HOT" "NAME" "DIRS;DEPS;TEST_DEPS" ${ARGN})
  set(src_globs "")
  set(test_globs "")
  if(ARG_DIRS)
    foreach(dir IN LISTS ARG_DIRS)
      list(APPEND src_globs "${CMAKE_CURRENT_SOURCE_DIR}/src/${dir}/*.cpp")
      list(APPEND test_globs "${CMAKE_CURRENT_SOURCE_DIR}/tests/${dir}/*.cpp")
    endforeach()
  else()
    set(src_globs "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
    set(test_globs "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${src_globs})
  list(FILTER sources EXCLUDE REGEX "/src/[^/]+/main\\.cpp$")
  if(NOT sources)
    # A library whose modules have not arrived yet still links.
    set(placeholder "${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}_empty.cpp")
    if(NOT EXISTS "${placeholder}")
      file(WRITE "${placeholder}" "namespace dravon {}\n")
    endif()
    set(sources "${placeholder}")
  endif()
  add_library(${ARG_NAME} STATIC ${sources})
  # As for the tests below: a unit's shared headers are compiled once per batch instead of once
  # per file, so file-local names of one library's sources must differ too.
  if(DRAVON_UNITY_SOURCES)
    set_target_properties(${ARG_NAME} PROPERTIES
      UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${DRAVON_SOURCE_BATCH_SIZE})
  endif()
  target_include_directories(${ARG_NAME} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS} dravon_sanitize Threads::Threads)
  target_link_libraries(${ARG_NAME} PRIVATE dravon_warnings)
  if(NOT ARG_HOT)
    # After the configuration's own -O3, so it wins.
    target_compile_options(${ARG_NAME} PRIVATE $<$<CONFIG:Release>:-Os>)
  endif()
  # A section per function, so the link can place what an idle worker runs side by side
  # (edge/cli/idle_code.ld).
  target_compile_options(${ARG_NAME} PRIVATE $<$<CONFIG:Release>:-ffunction-sections>)

  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${test_globs})
  if(DRAVON_BUILD_TESTS AND tests)
    # The test files compile as a target of their own (NAME_test_objects; compile definitions go
    # there): what the tests run (the program, the fakes) is then awaited by the link alone, and
    # the largest units of the build start as soon as the libraries' headers are there.
    add_library(${ARG_NAME}_test_objects OBJECT ${tests})
    target_link_libraries(${ARG_NAME}_test_objects PRIVATE ${ARG_NAME} ${ARG_TEST_DEPS}
      GTest::gtest GTest::gmock dravon_warnings)
    target_include_directories(${ARG_NAME}_test_objects PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/tests")
    # Most of a test unit's compile time is code for the inline and template functions of the
    # headers it shares with its neighbours (GoogleTest, JSON, the standard library); compiled in
    # batches, each of those is generated once per batch instead of once per file. File-local names
    # of one binary's test files must therefore differ.
    if(DRAVON_UNITY_TESTS)
      set_target_properties(${ARG_NAME}_test_objects PROPERTIES
        UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${DRAVON_UNITY_BATCH_SIZE})
    endif()
    add_executable(${ARG_NAME}_tests $<TARGET_OBJECTS:${ARG_NAME}_test_objects>)
    target_link_libraries(${ARG_NAME}_tests PRIVATE ${ARG_NAME} ${ARG_TEST_DEPS}
      GTest::gtest GTest::gmock GTest::gtest_main)
    add_dependencies(${ARG_NAME}_tests dravon_fakes)
    # Each test process gets a home and a temporary folder of its own, judged after its last test
    # (testing/own_folders.cpp), which nothing else names.
    target_link_options(${ARG_NAME}_tests PRIVATE "LINKER:--undefined=dravon_testing_own_folders")
    # The time limit only stops a test that hangs: a whole-process test of the sanitizer build
    # takes several times longer on a machine whose cores are all busy than on a quiet one.
    gtest_discover_tests(${ARG_NAME}_tests
      DISCOVERY_TIMEOUT 300
      PROPERTIES TIMEOUT 900
      WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
  endif()
endfunction()
