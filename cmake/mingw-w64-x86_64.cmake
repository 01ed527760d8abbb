# Cross build for 64-bit Windows with mingw-w64 (the -posix compilers, whose C++ runtime has std::thread).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(RI1100_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${RI1100_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${RI1100_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${RI1100_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${RI1100_MINGW_TRIPLE})
# Programs from the build machine, libraries and headers from the Windows sysroot only.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
