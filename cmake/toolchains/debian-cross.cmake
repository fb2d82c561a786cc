# Cross build for Debian with Debian's cross toolchain (crossbuild-essential-ARCH)
# and the target's libraries through multiarch (dpkg --add-architecture ARCH;
# apt-get install libgtest-dev:ARCH ...). Included by the toolchain file of
# each target, which sets TAG_MONITOR_CROSS_TRIPLET and CMAKE_SYSTEM_PROCESSOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${TAG_MONITOR_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TAG_MONITOR_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${TAG_MONITOR_CROSS_TRIPLET})
# The target's .pc files (pkg-config:ARCH installs this wrapper).
set(PKG_CONFIG_EXECUTABLE ${TAG_MONITOR_CROSS_TRIPLET}-pkg-config)
# Libraries and headers of the target only; programs of the build machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# The tests are listed when ctest runs them (under qemu-user, scripts/qemu-test.sh),
# not by running them on the build machine.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
