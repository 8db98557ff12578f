add_library(dravon_warnings INTERFACE)
target_compile_options(dravon_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow)
if(DRAVON_WERROR)
  target_compile_options(dravon_warnings INTERFACE -Werror)
endif()

add_library(dravon_sanitize INTERFACE)
if(DRAVON_SANITIZE)
  target_compile_options(dravon_sanitize INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(dravon_sanitize INTERFACE -fsanitize=address,undefined)
  target_compile_definitions(dravon_sanitize INTERFACE _GLIBCXX_ASSERTIONS)
endif()
