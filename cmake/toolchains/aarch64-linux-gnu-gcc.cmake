# Cross build for Linux on AArch64 with GCC 12 (aarch64-linux-gnu-g++-12).
#
# The C library, libgcc and libstdc++ for arm64 come from Debian's cross packages under
# /usr/aarch64-linux-gnu (scripts/bootstrap). Every other library comes from AARCH64_SYSROOT, a
# folder where scripts/aarch64-sysroot unpacked the arm64 packages ("updater" set): headers,
# libraries, CMake package files and pkg-config files, all under AARCH64_SYSROOT/usr.
#
# Programs run under qemu-aarch64 (not registered with binfmt here) with the cross C library as
# its prefix and the sysroot's libraries on the library path; CMake uses that for add_test and
# for gtest_discover_tests.
#
#   scripts/aarch64-sysroot build/aarch64-sysroot updater
#   cmake -S . -B build/aarch64 -G Ninja --toolchain $PWD/cmake/toolchains/aarch64-linux-gnu-gcc.cmake \
#         -DAARCH64_SYSROOT=$PWD/build/aarch64-sysroot/sysroot
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc-12)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++-12)

list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES AARCH64_SYSROOT)
if(NOT AARCH64_SYSROOT)
  message(FATAL_ERROR "AARCH64_SYSROOT must name the folder where scripts/aarch64-sysroot unpacked "
                      "the arm64 packages (DIR/sysroot)")
endif()
get_filename_component(AARCH64_SYSROOT "${AARCH64_SYSROOT}" ABSOLUTE)

set(CMAKE_FIND_ROOT_PATH ${AARCH64_SYSROOT} /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the sysroot's files and puts the sysroot in front of the paths they give.
set(ENV{PKG_CONFIG_LIBDIR}
    "${AARCH64_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${AARCH64_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${AARCH64_SYSROOT}")
set(ENV{PKG_CONFIG_PATH} "")

# The compiler also searches the build machine's /usr/include, last: the sysroot's headers
# (the architecture's own folder first, as Debian lays them out) come before it.
set(_aarch64_includes
    "-isystem ${AARCH64_SYSROOT}/usr/include/aarch64-linux-gnu -isystem ${AARCH64_SYSROOT}/usr/include")
set(CMAKE_C_FLAGS_INIT "${_aarch64_includes}")
set(CMAKE_CXX_FLAGS_INIT "${_aarch64_includes}")

# The sysroot's libraries need others of the sysroot (libzip: libssl, libz, libbz2); the linker
# finds those by these paths. The same folders make up the library path under the emulator.
set(_aarch64_lib_dirs
    "${AARCH64_SYSROOT}/usr/lib/aarch64-linux-gnu:${AARCH64_SYSROOT}/lib/aarch64-linux-gnu")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_aarch64_lib_dirs}")
endforeach()

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu
    -E LD_LIBRARY_PATH=${_aarch64_lib_dirs})
