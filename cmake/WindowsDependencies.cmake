# Dependencies of the Windows build. zlib comes from the mingw-w64 sysroot; the header-only libraries
# (toml++, CLI11, spdlog with fmt) are copied from the build machine's packages into a folder of their own,
# so that the Windows compiler sees those headers and no other header of the build machine; GoogleTest is
# built from its sources. There is no SQLite: the settings store is the Windows registry.
# Programs of the build run under Wine, in a Wine prefix of the build folder's own.
set(RI1100_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix CACHE PATH "Wine prefix the tests run in")
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/cmake/wine-run.sh ${RI1100_WINEPREFIX})

# zlib is linked in, as the runtimes are.
find_library(RI1100_ZLIB_STATIC NAMES libz.a REQUIRED)
set(ZLIB_LIBRARY ${RI1100_ZLIB_STATIC} CACHE FILEPATH "zlib for Windows, the static library" FORCE)
find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)

set(RI1100_STAGED_INCLUDE ${CMAKE_BINARY_DIR}/staged/include)
foreach(dir toml++ CLI spdlog fmt)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: install the Debian package that provides it")
  endif()
  file(COPY /usr/include/${dir} DESTINATION ${RI1100_STAGED_INCLUDE})
endforeach()

add_library(ri1100_staged_headers INTERFACE)
target_include_directories(ri1100_staged_headers SYSTEM INTERFACE ${RI1100_STAGED_INCLUDE})
add_library(tomlplusplus::tomlplusplus ALIAS ri1100_staged_headers)
add_library(CLI11::CLI11 ALIAS ri1100_staged_headers)
# spdlog and fmt in header-only mode (no compiled libraries of either for Windows).
add_library(ri1100_spdlog_header_only INTERFACE)
target_link_libraries(ri1100_spdlog_header_only INTERFACE ri1100_staged_headers)
target_compile_definitions(ri1100_spdlog_header_only INTERFACE FMT_HEADER_ONLY SPDLOG_FMT_EXTERNAL)
add_library(spdlog::spdlog ALIAS ri1100_spdlog_header_only)

# Debian has no Google Benchmark for Windows: scripts/bench-windows.sh builds one from its source package
# and names it in benchmark_DIR.
if(RI1100_BENCH)
  find_package(benchmark REQUIRED)
endif()

if(BUILD_TESTING)
  set(RI1100_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources built for Windows")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${RI1100_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  foreach(name gtest gmock gtest_main)
    if(NOT TARGET GTest::${name})
      add_library(GTest::${name} ALIAS ${name})
    endif()
  endforeach()
  include(GoogleTest)
endif()
