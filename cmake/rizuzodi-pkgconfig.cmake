# Run by `cmake --install`: writes rizuzodi.pc for the prefix being installed
# to, which may differ from the one configured (cmake --install --prefix), and
# installs it beside the library. Expects CM_PC_TEMPLATE, CM_PC_OUTPUT,
# CMAKE_INSTALL_LIBDIR, CMAKE_INSTALL_INCLUDEDIR and PROJECT_VERSION.
set(CM_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
configure_file("${CM_PC_TEMPLATE}" "${CM_PC_OUTPUT}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig"
     TYPE FILE FILES "${CM_PC_OUTPUT}")
