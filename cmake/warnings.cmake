# Warnings for the library's own code.  Every exported function must have a
# declaration in include/ledro.h, so a definition whose signature drifts from
# the public header (and would export a different mangled name) fails.
set(LEDRO_LIB_WARNINGS -Wall -Wextra -Wformat=2 -Wmissing-declarations
    -Wshadow -Wno-unused-parameter)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND LEDRO_LIB_WARNINGS -Werror -Wformat-truncation=0)
endif()
