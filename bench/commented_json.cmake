# The commented-JSON codec against nlohmann/json on a generated ~10 MB document.
if(NOT TARGET commented_json::commented_json)
  return()  # the codec is left out of this build (HALVEX_BUILD_COMMENTED_JSON=OFF)
endif()
add_executable(commented_json_bench ${CMAKE_CURRENT_LIST_DIR}/commented_json_bench.cpp)
target_link_libraries(commented_json_bench PRIVATE commented_json::commented_json
                      benchmark::benchmark halvex_warnings)
