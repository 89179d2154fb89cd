# The one version of the project, project(Ledro VERSION x.y.z): the programs
# print it (--version) from the generated <ledro/version.h>; ledro.pc, the
# CMake package's version file and the Debian packages (packaging/changelog,
# checked by packaging/build-debs.sh) carry it too.  tests/kit.sh holds them
# equal.
configure_file(${PROJECT_SOURCE_DIR}/cmake/version.h.in
  ${PROJECT_BINARY_DIR}/generated/ledro/version.h @ONLY)
add_library(ledro_version INTERFACE)
target_include_directories(ledro_version INTERFACE
  $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/generated>)

# The installed programs, once their directories have been read.
function(ledro_version_wire_programs)
  foreach(program ledro-pos ledro-hostsim)
    if(TARGET ${program})
      target_link_libraries(${program} PRIVATE ledro_version)
    endif()
  endforeach()
endfunction()
