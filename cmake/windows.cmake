# What the Windows build (MinGW-w64, see cmake/mingw-w64.cmake) needs beyond
# the Linux one. Included by the top-level CMakeLists.txt when WIN32.

# Windows 10 API level (virtual-terminal console, CancelIoEx); UTF-16 W
# functions only; no min/max macros.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX
                        WIN32_LEAN_AND_MEAN)

# nlohmann-json is header-only: its Debian headers serve the target too. Only
# that folder is offered (never the host's /usr/include).
set(ISP_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${ISP_HOST_HEADERS})
if(NOT EXISTS ${ISP_HOST_HEADERS}/nlohmann)
  file(CREATE_LINK /usr/include/nlohmann ${ISP_HOST_HEADERS}/nlohmann SYMBOLIC)
endif()
include_directories(SYSTEM ${ISP_HOST_HEADERS})

# The RXBOOT resource is made by the packer at build time: a cross build
# takes the packer of the Linux build (scripts/windows.sh passes it).
set(ISP_HOST_PACK "" CACHE FILEPATH "isp-pack built for the build machine (cross builds)")
if(CMAKE_CROSSCOMPILING AND NOT ISP_HOST_PACK)
  message(FATAL_ERROR "A cross build needs -DISP_HOST_PACK=<isp-pack of the Linux build>")
endif()

# GoogleTest built for the target from Debian's sources.
set(ISP_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for the target")
