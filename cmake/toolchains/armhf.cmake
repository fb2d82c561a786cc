# Debian armhf (32-bit ARM, hard float), cross-built: see debian-cross.cmake.
set(TAG_MONITOR_CROSS_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
