# Cross-build for every 32-bit Raspberry Pi: ARMv6 (Pi 1, Zero, CM1) and up, any
# Raspbian / Raspberry Pi OS release. Debian's armel toolchain, because its
# libraries are ARMv5TE (the armhf ones are ARMv7, which an ARM1176 cannot run),
# linked static, so the board's float ABI and glibc release do not matter.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
set(CMAKE_CXX_FLAGS_INIT "-march=armv6kz -marm")
# Segments apart by 64K: ld's ARM default is 4K, and a kernel of 16K pages
# (a Pi 5's) would map the last page of code with the data's permissions.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,-z,max-page-size=0x10000")
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
