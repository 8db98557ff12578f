# Computes the SHA-256 over the tracked source files and writes it into a header,
# touching the header only when the digest changes so unchanged sources rebuild nothing.
find_package(Git QUIET)
set(files "")
if(GIT_FOUND AND EXISTS "${SOURCE_DIR}/.git")
  # Paths with unusual characters come quoted; the tree has none, and a quoted path is
  # skipped below because it does not exist under that spelling.
  execute_process(COMMAND "${GIT_EXECUTABLE}" -c core.quotePath=false ls-files
    WORKING_DIRECTORY "${SOURCE_DIR}" OUTPUT_VARIABLE listing RESULT_VARIABLE rc
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0)
    string(REPLACE "\n" ";" files "${listing}")
  endif()
endif()
if(NOT files)
  file(GLOB_RECURSE files RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.cpp" "${SOURCE_DIR}/*.hpp"
    "${SOURCE_DIR}/*CMakeLists.txt" "${SOURCE_DIR}/cmake/*.cmake")
  list(FILTER files EXCLUDE REGEX "^build/")
endif()
list(SORT files)
set(manifest "")
foreach(f IN LISTS files)
  if(f STREQUAL "" OR NOT EXISTS "${SOURCE_DIR}/${f}" OR IS_DIRECTORY "${SOURCE_DIR}/${f}")
    continue()
  endif()
  file(SHA256 "${SOURCE_DIR}/${f}" h)
  string(APPEND manifest "${h}  ${f}\n")
endforeach()
string(SHA256 digest "${manifest}")
set(content "#pragma once\n#define DRAVON_SOURCE_SHA256 \"${digest}\"\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
