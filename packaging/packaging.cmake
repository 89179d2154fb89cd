# Install rules, one component per Debian package, and the files a -dev
# package needs.  packaging/build-debs.sh stages each component and builds
# the .debs (`make deb`, or the `deb` target of the build).
#   runtime  -> libledrodll      libLedroDll.so, Ledro.ini(5)
#   dev      -> libledrodll-dev  ledro.h (the register's header), ledro_internals.h
#                                (the rest of the exported surface),
#                                ledro/device.h, ledro/version.h, the C
#                                shim (ledro_c.h, libLedroC.a), ledro.pc and
#                                ledro-c.pc with the i386 pkgconf personality,
#                                the CMake package with the i386 toolchain
#                                file, libledro(3)
#   sandbox  -> ledro-sandbox    libLedroSoftTerm.so, ledro-hostsim, ledro-pos,
#                                their READMEs and manual pages
# Libraries go to the multiarch folder (lib/i386-linux-gnu) whatever the
# prefix, as on Debian (GNUInstallDirs would choose it for /usr only).
if(CMAKE_LIBRARY_ARCHITECTURE AND (NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR}
                                   OR "$CACHE{CMAKE_INSTALL_LIBDIR}" STREQUAL "lib"))
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH
      "Object code libraries (lib/<multiarch tuple>)" FORCE)
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
# Installing (and packaging) takes what is built; it never rebuilds, so the
# package test cannot relink the library under tests running beside it.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(ledro_lib_perms OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(ledro_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Ledro)

# runtime
set_target_properties(LedroDll PROPERTIES EXPORT_NAME Ledro)
install(TARGETS LedroDll EXPORT LedroTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
  PERMISSIONS ${ledro_lib_perms})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/man/Ledro.ini.5
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man5 COMPONENT runtime)

# dev: the register's header ledro.h and the rest of the exported surface in
# ledro_internals.h, the C header, the device functions a terminal maker
# exports, pkg-config and the CMake package (find_package(Ledro), target
# Ledro::Ledro).
install(FILES ${PROJECT_SOURCE_DIR}/include/ledro.h ${PROJECT_SOURCE_DIR}/include/ledro_internals.h
  ${PROJECT_SOURCE_DIR}/include/ledro_c.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(FILES ${LEDRO_LIB_DIR}/device/device.h ${PROJECT_BINARY_DIR}/generated/ledro/version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ledro COMPONENT dev)
# The C shim, exported as Ledro::LedroC (it links Ledro::Ledro).
set_target_properties(LedroC PROPERTIES EXPORT_NAME LedroC)
install(TARGETS LedroC EXPORT LedroTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  PERMISSIONS ${ledro_lib_perms})
# The toolchain file a consumer on amd64 configures with (find_package then
# finds the i386 package), and the pkgconf personality that makes
# `pkg-config --personality=FILE ledro` search the i386 folders.
install(FILES ${PROJECT_SOURCE_DIR}/cmake/i386-toolchain.cmake
  DESTINATION ${ledro_cmake_dir} COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/i686-linux-gnu.personality
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/ledro COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/man/libledro.3
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT dev)
install(EXPORT LedroTargets NAMESPACE Ledro:: DESTINATION ${ledro_cmake_dir}
  COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/packaging/LedroConfig.cmake.in
  ${PROJECT_BINARY_DIR}/packaging/LedroConfig.cmake INSTALL_DESTINATION ${ledro_cmake_dir})
# Same major version, and a 32-bit consumer only (the version file checks
# the pointer size).
write_basic_package_version_file(${PROJECT_BINARY_DIR}/packaging/LedroConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/packaging/LedroConfig.cmake
  ${PROJECT_BINARY_DIR}/packaging/LedroConfigVersion.cmake
  DESTINATION ${ledro_cmake_dir} COMPONENT dev)
# ledro.pc and ledro-c.pc name the prefix given at install time (cmake
# --install --prefix).
install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  foreach(name ledro ledro-c)
    set(pc \"\$ENV{DESTDIR}\${prefix}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/\${name}.pc\")
    message(STATUS \"Installing: \${pc}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/packaging/\${name}.pc.in\" \"\${pc}\" @ONLY)
  endforeach()
  " COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/README.md
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libledrodll-dev COMPONENT dev)
# The README's pages and picture, under the names its links give them.
file(GLOB ledro_doc_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/doc/*.md)
install(FILES ${ledro_doc_pages} ${PROJECT_SOURCE_DIR}/doc/parts.svg
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libledrodll-dev/doc COMPONENT dev)

# sandbox
set(ledro_sandbox_doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/ledro-sandbox)
if(TARGET ledro_softterm)
  install(TARGETS ledro_softterm LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT sandbox PERMISSIONS ${ledro_lib_perms})
  install(FILES ${PROJECT_SOURCE_DIR}/sim/softterm/README.md
    DESTINATION ${ledro_sandbox_doc} RENAME README.softterm.md COMPONENT sandbox)
endif()
if(TARGET ledro-hostsim)
  install(TARGETS ledro-hostsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sandbox)
  install(FILES ${PROJECT_SOURCE_DIR}/sim/host/README.md
    DESTINATION ${ledro_sandbox_doc} RENAME README.hostsim.md COMPONENT sandbox)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/man/ledro-hostsim.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT sandbox)
endif()
if(TARGET ledro-pos)
  install(TARGETS ledro-pos RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sandbox)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/man/ledro-pos.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT sandbox)
endif()

# The packages themselves, in <build>/debs.
add_custom_target(deb
  COMMAND bash ${PROJECT_SOURCE_DIR}/packaging/build-debs.sh ${PROJECT_BINARY_DIR}
          ${PROJECT_BINARY_DIR}/debs
  USES_TERMINAL VERBATIM)
foreach(target LedroDll LedroC ledro_softterm ledro-hostsim ledro-pos ledro-bridge)
  if(TARGET ${target})
    add_dependencies(deb ${target})
  endif()
endforeach()

# bridge -> ledro-bridge   the 32-bit program a 64-bit register's client
#                          library starts (ledro-bridge(1)), with the protocol
#                          page.  The 64-bit client itself (libLedroBridge)
#                          is built in <build>/amd64 (bridge/client).
if(TARGET ledro-bridge)
  install(TARGETS ledro-bridge RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT bridge)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/man/ledro-bridge.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT bridge)
  install(FILES ${PROJECT_SOURCE_DIR}/doc/bridge-protocol.md ${PROJECT_SOURCE_DIR}/doc/64-bit-registers.md
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/ledro-bridge COMPONENT bridge)
endif()
