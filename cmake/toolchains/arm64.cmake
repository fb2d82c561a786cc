# Debian arm64 (64-bit ARM), cross-built: see debian-cross.cmake.
set(TAG_MONITOR_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
