add_library(dravon_warnings INTERFACE)
target_compile_options(dravon_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # GCC 12 at -O2 and above reports an overlapping memcpy inside its own std::string whenever a
  # literal is prepended to a temporary string (`"." + name`): a known false positive, reported
  # in char_traits.h, that ordinary code trips in every other file. This project has no restrict
  # pointers of its own for the warning to check.
  target_compile_options(dravon_warnings INTERFACE -Wno-restrict)
endif()
if(DRAVON_WERROR)
  target_compile_options(dravon_warnings INTERFACE -Werror)
endif()

add_library(dravon_sanitize INTERFACE)
if(DRAVON_SANITIZE)
  target_compile_options(dravon_sanitize INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # Executables at a fixed address: a position-independent one has each of the millions of pointers
  # in its tables relocated, page by page copy-on-write, at every start, which the leak check at
  # exit then scans again. The tests start a process per test and many more of the program: 0.13
  # instead of 0.20 CPU-s per empty test run, 0.09 instead of 0.16 per `dravon version`.
  target_link_options(dravon_sanitize INTERFACE -fsanitize=address,undefined -no-pie)
  target_compile_definitions(dravon_sanitize INTERFACE _GLIBCXX_ASSERTIONS)
endif()
