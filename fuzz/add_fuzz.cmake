# Included by fuzz/run through CMAKE_PROJECT_INCLUDE: defines the fuzz targets once the top
# directory is done, unless the top CMakeLists already added fuzz/.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL cmake_language EVAL CODE [[
  if(NOT TARGET gunlink_fuzz)
    include(${CMAKE_SOURCE_DIR}/fuzz/targets.cmake)
  endif()
]])
