# Run by `cmake --install`: writes the files a host's build finds the library
# by, rizuzodi.pc and the CMake package config, for the prefix being installed
# to, which may differ from the one configured (cmake --install --prefix), and
# installs them. Expects CM_HOST_FILES_SOURCE_DIR (the templates),
# CM_HOST_FILES_BINARY_DIR, CM_LOADER_DIRS, CMAKE_INSTALL_LIBDIR,
# CMAKE_INSTALL_INCLUDEDIR and PROJECT_VERSION. The install script runs
# without the project's policies, hence its own.
cmake_policy(PUSH)
cmake_policy(VERSION 3.25)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(CM_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(CM_LIBDIR "${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(CM_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}/rizuzodi")
else()
  set(CM_INCLUDEDIR "${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_INCLUDEDIR}/rizuzodi")
endif()
cmake_path(NORMAL_PATH CM_LIBDIR)
cmake_path(NORMAL_PATH CM_INCLUDEDIR)
string(REGEX REPLACE "(.)/$" "\\1" CM_LIBDIR "${CM_LIBDIR}")
string(REGEX REPLACE "(.)/$" "\\1" CM_INCLUDEDIR "${CM_INCLUDEDIR}")

# ldconfig indexes only files named lib*.so*, so the loader finds rizuzodi.so
# in its own default directories alone: a host linked against a library
# anywhere else carries that directory as its run path.
set(CM_PC_LINK_PATH "")
set(CM_CONFIG_LINK_OPTIONS "")
if(NOT CM_LIBDIR IN_LIST CM_LOADER_DIRS)
  # CMake's pkg_check_modules makes its imported target of the -l items and
  # the other flags only, dropping -L: the -Wl,-L form reaches the linker
  # through the target's link options, so -l:rizuzodi.so is found there too.
  set(CM_PC_LINK_PATH "-Wl,-L\${libdir} -Wl,-rpath,\${libdir} ")
  set(CM_CONFIG_LINK_OPTIONS "LINKER:-rpath,${CM_LIBDIR}")
endif()

# Written first into a folder of the build tree for this destination alone:
# installs into other prefixes from the same tree may run at the same time.
string(MD5 CM_DESTINATION_KEY "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(CM_GENERATED_DIR "${CM_HOST_FILES_BINARY_DIR}/host-files/${CM_DESTINATION_KEY}")

# The .pc file.
configure_file("${CM_HOST_FILES_SOURCE_DIR}/rizuzodi.pc.in" "${CM_GENERATED_DIR}/rizuzodi.pc" @ONLY)
file(INSTALL DESTINATION "${CM_LIBDIR}/pkgconfig" TYPE FILE FILES "${CM_GENERATED_DIR}/rizuzodi.pc")

# The CMake package config: find_package(rizuzodi CONFIG).
configure_file("${CM_HOST_FILES_SOURCE_DIR}/rizuzodi-config.cmake.in"
  "${CM_GENERATED_DIR}/rizuzodi-config.cmake" @ONLY)
file(INSTALL DESTINATION "${CM_LIBDIR}/cmake/rizuzodi" TYPE FILE
  FILES "${CM_GENERATED_DIR}/rizuzodi-config.cmake"
        "${CM_HOST_FILES_BINARY_DIR}/rizuzodi-config-version.cmake")
file(REMOVE_RECURSE "${CM_GENERATED_DIR}")
cmake_policy(POP)
