# Included by fuzz/run through CMAKE_PROJECT_INCLUDE: adds fuzz/ once the top directory is done,
# unless the top CMakeLists already added it.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL cmake_language EVAL CODE [[
  if(NOT TARGET gunlink_fuzz)
    add_subdirectory(${CMAKE_SOURCE_DIR}/fuzz ${CMAKE_BINARY_DIR}/fuzz)
  endif()
]])
