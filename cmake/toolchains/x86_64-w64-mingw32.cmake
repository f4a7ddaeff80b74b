# Cross build for Windows on x86-64 with MinGW-w64 GCC 12, POSIX threads variant
# (g++-mingw-w64-x86-64-posix: std::thread and std::mutex need it).
#
# The Windows libraries (libzip, libsodium, fmt, spdlog, GoogleTest) and the header-only ones
# are laid out by scripts/mingw-deps in MINGW_DEPS_PREFIX; zlib and the Windows system libraries
# come with Debian's mingw packages under /usr/x86_64-w64-mingw32. Programs are linked statically
# (C++ run-time and winpthread included), so they run under Wine without any DLL beside them;
# tests and test discovery run through wine64, quietly (WINEDEBUG=-all), by scripts/wine-run.
#
#   scripts/mingw-deps build/windows/mingw-deps
#   cmake --preset windows
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MINGW_DEPS_PREFIX)
if(NOT MINGW_DEPS_PREFIX)
  message(FATAL_ERROR "MINGW_DEPS_PREFIX must name the folder where scripts/mingw-deps laid out "
                      "the Windows libraries (DIR/prefix)")
endif()
get_filename_component(MINGW_DEPS_PREFIX "${MINGW_DEPS_PREFIX}" ABSOLUTE)

set(CMAKE_FIND_ROOT_PATH ${MINGW_DEPS_PREFIX} /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_LIBDIR} "${MINGW_DEPS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Windows 10 API (process attribute lists, BCrypt); UTF-16 entry points throughout.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DUNICODE -D_UNICODE")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DUNICODE -D_UNICODE")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

get_filename_component(_mingw_source_dir "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${_mingw_source_dir}/scripts/wine-run)
