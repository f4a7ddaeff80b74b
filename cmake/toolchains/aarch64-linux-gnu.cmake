# Cross build for Linux on AArch64 with clang and lld.
#
# The C library, the C run-time objects and libgcc for arm64 come from Debian's cross packages
# (libc6-dev-arm64-cross, libgcc-s1-arm64-cross, found by clang through g++-aarch64-linux-gnu's
# installation under /usr/lib/gcc-cross). Programs run under qemu-aarch64 with that prefix.
#
# C++ standard library: by default clang uses the cross libstdc++. With
# AARCH64_LLVM_RUNTIME_ROOT set to a folder holding the arm64 libc++, libc++abi and libunwind
# packages unpacked (scripts/aarch64-sysroot), C++ uses LLVM's libc++ from there instead; its
# three libraries are then linked explicitly, in this order, after each target's own libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER clang)
set(CMAKE_C_COMPILER_TARGET aarch64-linux-gnu)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET aarch64-linux-gnu)

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu)

# CMake reads this file more than once: the flags are set, never appended to.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES AARCH64_LLVM_RUNTIME_ROOT)
set(_aarch64_link_flags "-fuse-ld=lld")
if(AARCH64_LLVM_RUNTIME_ROOT)
  set(_llvm "${AARCH64_LLVM_RUNTIME_ROOT}/usr/lib/llvm-14")
  # -stdlib=libc++ keeps the libstdc++ headers out of the search path; libc++'s own are not
  # installed on this machine but unpacked there.
  set(CMAKE_CXX_FLAGS_INIT "-stdlib=libc++ -isystem ${_llvm}/include/c++/v1")
  string(APPEND _aarch64_link_flags " -nostdlib++ -L${_llvm}/lib")
  set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "-l:libc++.so.1 -l:libc++abi.so.1 -l:libunwind.so.1")
endif()
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "${_aarch64_link_flags}")
endforeach()
