# Install rules and the i386 .deb: the library and its header for
# cash-register code, the soft terminal, the card-host simulator and the
# command-line cash register.
include(GNUInstallDirs)
# Installing (and packaging) takes what is built; it never rebuilds, so the
# package test cannot relink the library under tests running beside it.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS LedroDll LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/ledro.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
foreach(target ledro_softterm)
  if(TARGET ${target})
    install(TARGETS ${target} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
endforeach()
foreach(target ledro-hostsim ledro-pos)
  if(TARGET ${target})
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} OPTIONAL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ledro)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Ledro team <ledro@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Stored-value card payment library for cash registers, with simulators and a driver")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.36), libstdc++6 (>= 12), libnettle8")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
include(CPack)
