# Cross-building the Windows programs (x86-64) on Debian with MinGW-w64:
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# The posix flavour of the compiler is used: it has std::thread and
# std::mutex (the win32 flavour of GCC 12 has neither).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ISP_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ISP_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ISP_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${ISP_MINGW_PREFIX}-windres)
set(CMAKE_AR ${ISP_MINGW_PREFIX}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${ISP_MINGW_PREFIX}-ranlib CACHE FILEPATH "")

# Headers and libraries of the target only; programs (cmake, python) of the host.
set(CMAKE_FIND_ROOT_PATH /usr/${ISP_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every program stands alone: the C++ runtime, winpthread and libgcc are
# linked in, so no DLL has to be shipped beside the executable.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Programs built here run on the build machine through Wine (test discovery).
find_program(ISP_WINE NAMES wine wine64)
if(ISP_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ISP_WINE})
endif()

# -O2 as in the Linux build: GCC 12's -O3 reports false out-of-bounds
# copies inside libstdc++ (string and array copies), which -Werror stops.
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags of release builds")
