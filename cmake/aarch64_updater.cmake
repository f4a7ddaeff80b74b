# The AArch64 build of HalvexUpdater and the stand-in main application: this project configured
# again as a nested project with cmake/toolchains/aarch64-linux-gnu-gcc.cmake, against the arm64
# libraries that scripts/aarch64-sysroot fetches before the build, with the plug-in, the codec's
# tool and tests and the benchmarks left out (the updater still builds and links the codec's
# library). Its tests run under qemu-aarch64. By hand: see docs/aarch64.md, "By hand".
include(ExternalProject)

# The arm64 libraries are fetched before the build, by scripts/aarch64-sysroots (scripts/test
# runs it), never from inside the build: a build then needs no network, and a failed download
# shows up as what it is.
set(HALVEX_AARCH64_SYSROOT_DIR ${CMAKE_BINARY_DIR}/aarch64-sysroot CACHE PATH
    "Folder where scripts/aarch64-sysroot fetched the updater's arm64 libraries")
set(HALVEX_AARCH64_BINARY_DIR ${CMAKE_BINARY_DIR}/aarch64)
if(NOT EXISTS ${HALVEX_AARCH64_SYSROOT_DIR}/sysroot.complete)
  message(FATAL_ERROR
    "The AArch64 build of the updater needs its arm64 libraries in ${HALVEX_AARCH64_SYSROOT_DIR}. "
    "Fetch them first with\n  scripts/aarch64-sysroots ${CMAKE_BINARY_DIR}\n"
    "or leave the AArch64 builds out with -DHALVEX_BUILD_AARCH64_UPDATER=OFF "
    "-DHALVEX_BUILD_PLUGIN_DEMO_AARCH64=OFF (the default; preset dev).")
endif()

# Built after the native programs and tests (and the plug-in's AArch64 build), so that the
# nested build's two jobs do not run beside two more of the main build.
set(_after HalvexUpdater halvex_standin)
foreach(_target updater_tests updater_e2e_tests plugin_demo_aarch64 commented_json_tests)
  if(TARGET ${_target})
    list(APPEND _after ${_target})
  endif()
endforeach()

set(HALVEX_AARCH64_JOBS 2 CACHE STRING
    "Parallel jobs of the nested AArch64 build and of its tests")
ExternalProject_Add(halvex_aarch64
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${HALVEX_AARCH64_BINARY_DIR}
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/toolchains/aarch64-linux-gnu-gcc.cmake
             -DAARCH64_SYSROOT=${HALVEX_AARCH64_SYSROOT_DIR}/sysroot
             -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
             -DHALVEX_WERROR=${HALVEX_WERROR}
             -DHALVEX_BUILD_TESTS=${HALVEX_BUILD_TESTS}
             -DHALVEX_BUILD_BENCH=OFF
             -DHALVEX_BUILD_COMMENTED_JSON=OFF
             -DHALVEX_BUILD_PLUGIN_DEMO=OFF
             -DHALVEX_BUILD_AARCH64_UPDATER=OFF
             -DHALVEX_INSTALL_DEV_FILES=OFF
             -DHALVEX_NATIVE_STANDIN=$<TARGET_FILE:halvex_standin>
             -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --parallel ${HALVEX_AARCH64_JOBS}
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  DEPENDS ${_after})

if(NOT HALVEX_BUILD_TESTS)
  return()
endif()

# The nested build's own tests, run under qemu-aarch64: the unit tests (with the check of the
# release folder's layout), then the end-to-end tests, where the AArch64 HalvexUpdater applies
# packages and starts the native stand-in as Halvex. Each runs its tests in parallel, as the
# native build does: under the emulator they are the longest part of a test run.
# Both run ctest in the same nested build, and each ctest lists the test programs' tests when it
# starts, rewriting the lists of a program that is newer than them: two at once would read each
# other's half-written lists. One listing runs first, so that the two find the lists current.
add_test(NAME updater.aarch64.list_tests
         COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${HALVEX_AARCH64_BINARY_DIR} --show-only)
set_tests_properties(updater.aarch64.list_tests PROPERTIES
                     FIXTURES_SETUP aarch64_test_lists LABELS aarch64 TIMEOUT 600)
add_test(NAME updater.aarch64.unit_tests
         COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${HALVEX_AARCH64_BINARY_DIR}
                 --output-on-failure --no-tests=error --parallel ${HALVEX_AARCH64_JOBS}
                 -LE e2e)
add_test(NAME updater.aarch64.e2e_tests
         COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${HALVEX_AARCH64_BINARY_DIR}
                 --output-on-failure --no-tests=error --parallel ${HALVEX_AARCH64_JOBS} -L e2e)
# The AArch64 HalvexUpdater needs nothing but the C library and has no run-time search path.
add_test(NAME updater.aarch64.self_contained
         COMMAND ${CMAKE_SOURCE_DIR}/cmake/check_release self-contained
                 ${HALVEX_AARCH64_BINARY_DIR}/updater/HalvexUpdater)
# One whole update by the AArch64 HalvexUpdater under qemu-aarch64, with the native stand-in
# as Halvex.
add_test(NAME updater.aarch64.smoke
         COMMAND ${CMAKE_SOURCE_DIR}/updater/tests/aarch64_smoke
                 ${HALVEX_AARCH64_BINARY_DIR}/updater/HalvexUpdater $<TARGET_FILE:halvex_standin>
                 qemu-aarch64 -L /usr/aarch64-linux-gnu)
set_tests_properties(updater.aarch64.unit_tests updater.aarch64.e2e_tests
                     updater.aarch64.self_contained updater.aarch64.smoke PROPERTIES
                     LABELS aarch64 TIMEOUT 1800)
set_tests_properties(updater.aarch64.unit_tests updater.aarch64.e2e_tests PROPERTIES
                     FIXTURES_REQUIRED aarch64_test_lists)
