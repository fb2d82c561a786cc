# Cross build for Debian armhf with Debian's cross toolchain
# (crossbuild-essential-armhf) and the target's libraries through multiarch
# (dpkg --add-architecture armhf; apt-get install libgtest-dev:armhf ...).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
# The target's .pc files (pkg-config:ARCH installs this wrapper).
set(PKG_CONFIG_EXECUTABLE arm-linux-gnueabihf-pkg-config)
# Libraries and headers of the target only; programs of the build machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# The tests are listed when ctest runs them (under qemu-user, scripts/qemu-test.sh),
# not by running them on the build machine.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
