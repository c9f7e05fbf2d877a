# The libFuzzer targets; they need clang (fuzz/run builds them in build/fuzz).
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_executable(gunlink_fuzz ${CMAKE_CURRENT_LIST_DIR}/gunlink_fuzz.cpp)
  target_compile_options(gunlink_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(gunlink_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_libraries(gunlink_fuzz PRIVATE brevakt_gunlink)
else()
  message(STATUS "fuzz targets need clang: skipped")
endif()
