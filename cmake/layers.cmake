# The include paths and links of the layers' targets, from the list of layers (cmake/layers.txt):
# a layer's target gets the folder named by its `include` for its users, and links the targets
# of the layers it `uses`; a folder of headers links the library whose code it declares (`lib`).
# A library that uses its own interface gets that folder on its own include path instead.
#
# The scope follows the target: a folder of headers passes everything on (INTERFACE); a library
# whose headers others include passes on what they need (PUBLIC); any other keeps it (PRIVATE).
# Layers whose target is not part of this build are left out.
#
# With LINK_CHECK, every library of a layer is also linked whole into a program of its own
# (layer_<target>) with only what its layer uses: a call into a layer above it (the kernel
# calling the power manager, say) fails that link, as no include check could see it.  A layer
# whose library the program completes (`alone no`) is left out.
function(dfu_apply_layers file)
  cmake_parse_arguments(PARSE_ARGV 1 arg "LINK_CHECK" "" "")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(STRINGS ${file} lines)
  set(layers "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^(layer|include|target|lib|uses|alone) +(.*)$")
      string(REPLACE " " ";" value "${CMAKE_MATCH_2}")
      if(CMAKE_MATCH_1 STREQUAL "layer")
        set(layer ${value})
        list(APPEND layers ${layer})
      else()
        list(APPEND ${layer}_${CMAKE_MATCH_1} ${value})
      endif()
    endif()
  endforeach()

  foreach(layer IN LISTS layers)
    set(target ${${layer}_target})
    if(NOT target OR NOT TARGET ${target})
      continue()
    endif()
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      set(scope INTERFACE)
    elseif(${layer}_include)
      set(scope PUBLIC)
    else()
      set(scope PRIVATE)
    endif()
    if(${layer}_include)
      target_include_directories(${target} ${scope} ${CMAKE_SOURCE_DIR}/${${layer}_include})
    endif()
    if(${layer}_lib)
      target_link_libraries(${target} INTERFACE ${${layer}_lib})
    endif()
    set(links "")
    foreach(use IN LISTS ${layer}_uses)
      set(used ${${use}_target})
      if(use STREQUAL "*" OR NOT used OR used STREQUAL target)
        continue()
      elseif("${${use}_lib}" STREQUAL target)
        target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/${${use}_include})
      elseif(TARGET "${used}")
        list(APPEND links ${used})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES links)
    if(links)
      target_link_libraries(${target} ${scope} ${links})
    endif()
    if(arg_LINK_CHECK AND type STREQUAL "STATIC_LIBRARY" AND NOT "${${layer}_alone}" STREQUAL "no")
      add_executable(layer_${target} ${CMAKE_SOURCE_DIR}/cmake/layer_main.cpp)
      target_link_libraries(layer_${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${target}>")
    endif()
  endforeach()
endfunction()
