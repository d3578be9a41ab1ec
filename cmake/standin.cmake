# The build settings of the stand-in's libraries (the platform, the simulated devices, the
# Win32-shaped layer), which the tests spend most of their time in.
#
# They share one precompiled header of the standard library's headers, the kernel's: parsing
# those was a fifth of a kernel file's compile time.  The debug builds (the plain one and the
# sanitizer build) optimise them lightly (-Og): at -O0 every small accessor, atomic and spin
# loop is a call, and the sanitizers' checks on every load and store made the tests about twice
# as slow; -Og keeps what a debugger and a report show (every frame of a stack, its file and
# line).  So are the loader's library and the fuzz targets' bodies (CMakeLists.txt), which the
# tests run too.  The tests themselves stay at -O0: at -Og the debug build took a sixth more
# compile time.
function(dfu_standin_library target)
  if(target STREQUAL "kernel")
    target_precompile_headers(kernel PRIVATE <algorithm> <atomic> <chrono> <condition_variable> <cstdio>
                                             <cstring> <functional> <map> <memory> <mutex> <set> <string>
                                             <thread> <unordered_map> <vector>)
  else()
    target_precompile_headers(${target} REUSE_FROM kernel)
  endif()
  target_compile_options(${target} PRIVATE $<$<CONFIG:Debug>:-Og>)
endfunction()
