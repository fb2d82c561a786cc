# Cross build for Debian arm64 with Debian's cross toolchain
# (crossbuild-essential-arm64) and the target's libraries through multiarch
# (dpkg --add-architecture arm64; apt-get install libgtest-dev:arm64 ...).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# The target's .pc files (pkg-config:ARCH installs this wrapper).
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config)
# Libraries and headers of the target only; programs of the build machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# The tests are listed when ctest runs them (under qemu-user, scripts/qemu-test.sh),
# not by running them on the build machine.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
