# The stand-in's libraries (the platform, the simulated devices, the Win32-shaped layer) share
# one precompiled header of the standard library's headers, the kernel's: parsing those was a
# fifth of a kernel file's compile time.
function(dfu_standin_library target)
  if(target STREQUAL "kernel")
    target_precompile_headers(kernel PRIVATE <algorithm> <atomic> <chrono> <condition_variable> <cstdio>
                                             <cstring> <functional> <map> <memory> <mutex> <set> <string>
                                             <thread> <unordered_map> <vector>)
  else()
    target_precompile_headers(${target} REUSE_FROM kernel)
  endif()
endfunction()
