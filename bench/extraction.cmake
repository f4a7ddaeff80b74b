# Extraction: peak memory and speed of the temporary extraction on large or many-file packages.
#   extraction_bench make-big big.zip 1024 && TMPDIR=... /usr/bin/time -v extraction_bench extract big.zip
#   extraction_bench make-many many.zip 2000 200   (then compare with `unzip -o -q many.zip`)
find_package(PkgConfig REQUIRED)
pkg_check_modules(BENCH_LIBZIP REQUIRED IMPORTED_TARGET libzip)
add_executable(extraction_bench ${CMAKE_CURRENT_LIST_DIR}/extraction_bench.cpp)
target_link_libraries(extraction_bench PRIVATE updater_core halvex_warnings PkgConfig::BENCH_LIBZIP)
