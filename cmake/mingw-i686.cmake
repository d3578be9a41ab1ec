# The real platform: 32-bit x86 Windows, with the mingw-w64 i686 cross toolchain and its own
# kernel headers and import libraries (./run windows builds build-windows/ with it).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(DFU_CROSS i686-w64-mingw32)
# DFU_CROSS_THREADS=posix picks the toolchain's POSIX-thread variant (std::mutex and
# std::thread), which the Wine run's own files need (wine/CMakeLists.txt); the shipped files
# use the default one.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DFU_CROSS_THREADS)
if(DFU_CROSS_THREADS)
  set(CMAKE_C_COMPILER ${DFU_CROSS}-gcc-${DFU_CROSS_THREADS})
  set(CMAKE_CXX_COMPILER ${DFU_CROSS}-g++-${DFU_CROSS_THREADS})
else()
  set(CMAKE_C_COMPILER ${DFU_CROSS}-gcc)
  set(CMAKE_CXX_COMPILER ${DFU_CROSS}-g++)
endif()
set(CMAKE_RC_COMPILER ${DFU_CROSS}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${DFU_CROSS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Each image names the libraries it links: a driver links the kernel's import libraries only.
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "" FORCE)
set(CMAKE_CXX_STANDARD_LIBRARIES "" CACHE STRING "" FORCE)
