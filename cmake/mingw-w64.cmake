# Cross-compiles for 64-bit Windows with MinGW-w64 GCC of the POSIX thread model, whose standard
# library has std::thread. Programs are linked statically so that they need no runtime DLLs, and
# CTest runs them under Wine where it is installed.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_triple}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${mingw_triple})
# the prefix of the libraries built for Windows by scripts/build-windows-deps, searched first
if(DEFINED ENV{PATCH_APP_WINDOWS_PREFIX})
  list(PREPEND CMAKE_FIND_ROOT_PATH $ENV{PATCH_APP_WINDOWS_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(PATCH_APP_WINE64 NAMES wine64 PATHS /usr/lib/wine /usr/lib/wine64 NO_CACHE)
  if(PATCH_APP_WINE64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${PATCH_APP_WINE64})
  endif()
endif()
