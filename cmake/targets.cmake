# How a folder becomes a target.

# vesk_folder(<target> [PRECOMPILED <target>] [SOURCES <file>...] [DEPS <library>...])
#
# A static library of the current folder's .cc files and SOURCES, or an interface library when the
# folder holds only headers. PRECOMPILED names a target of vesk_precompile() to reuse.
function(vesk_folder target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PRECOMPILED" "SOURCES;DEPS")
  file(GLOB sources CONFIGURE_DEPENDS *.cc)
  list(APPEND sources ${arg_SOURCES})
  if(NOT sources)
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${arg_DEPS})
    return()
  endif()
  add_library(${target} STATIC ${sources})
  target_link_libraries(${target} PUBLIC ${arg_DEPS})
  if(arg_PRECOMPILED)
    target_precompile_headers(${target} REUSE_FROM ${arg_PRECOMPILED})
  endif()
endfunction()

# vesk_layer(<name> ...)
#
# A vesk_folder() named vesk_<name> that is linked whole into the shipped library.
function(vesk_layer name)
  vesk_folder(vesk_${name} ${ARGN})
  get_target_property(type vesk_${name} TYPE)
  if(type STREQUAL "STATIC_LIBRARY")
    set_property(GLOBAL APPEND PROPERTY VESK_LAYERS vesk_${name})
  endif()
endfunction()

# vesk_precompile(<target> <header>...)
#
# Precompiles generated headers, which would otherwise cost seconds in each file that uses them.
function(vesk_precompile target)
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}.cc)
  file(CONFIGURE OUTPUT ${source} CONTENT "")
  add_library(${target} OBJECT ${source})
  target_precompile_headers(${target} PRIVATE ${ARGN})
  add_dependencies(${target} vesk_proto_sources)
endfunction()
