# Read by cpack before it packages: the Debian packages install into /usr,
# and the tree's configure-time paths (the unit's ExecStart, the library's
# multiarch folder, /etc for the config) must agree with that.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_CM_CONFIGURED_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "The Debian packages are built from a tree configured with "
    "-DCMAKE_INSTALL_PREFIX=/usr; this one is configured for ${CPACK_CM_CONFIGURED_PREFIX}")
endif()
