# Cross build for 64-bit Windows with Debian's mingw-w64 (posix threads).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(OD_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${OD_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OD_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${OD_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${OD_MINGW_PREFIX})
# The prefix of scripts/windows-deps, searched like the toolchain's own root.
if(OD_WIN_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${OD_WIN_DEPS})
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OD_WIN_DEPS)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs built here run under Wine.
find_program(OD_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(OD_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${OD_WINE64})
endif()
