# The real platform: 32-bit x86 Windows, with the mingw-w64 i686 cross toolchain and its own
# kernel headers and import libraries (./run windows builds build-windows/ with it).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(DFU_CROSS i686-w64-mingw32)
set(CMAKE_C_COMPILER ${DFU_CROSS}-gcc)
set(CMAKE_CXX_COMPILER ${DFU_CROSS}-g++)
set(CMAKE_RC_COMPILER ${DFU_CROSS}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${DFU_CROSS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Each image names the libraries it links: a driver links the kernel's import libraries only.
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "" FORCE)
set(CMAKE_CXX_STANDARD_LIBRARIES "" CACHE STRING "" FORCE)
