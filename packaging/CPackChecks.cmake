# Read by cpack for every package it makes. A Debian package installs under
# /usr, and its unit and man pages name the paths the build was configured
# with, so a build with another prefix cannot make one.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_PACKAGING_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "This build installs under ${CPACK_PACKAGING_INSTALL_PREFIX}; a Debian "
                      "package needs /usr: use the release preset (scripts/package.sh HOST PORT)")
endif()
