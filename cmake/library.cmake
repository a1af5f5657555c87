# libVeskClient.so: every layer linked whole, with only the names of exports.map visible.

get_property(layers GLOBAL PROPERTY VESK_LAYERS)
set(exports ${PROJECT_SOURCE_DIR}/cmake/exports.map)
set(no_source ${PROJECT_BINARY_DIR}/library.cc)  # CMake wants a source for every library.
file(CONFIGURE OUTPUT ${no_source} CONTENT "")

add_library(VeskClient SHARED ${no_source})
target_link_libraries(VeskClient PRIVATE ${layers})
set_target_properties(VeskClient PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR} LINK_DEPENDS ${exports})
foreach(layer IN LISTS layers)
  set_property(TARGET VeskClient PROPERTY LINK_LIBRARY_OVERRIDE_${layer} WHOLE_ARCHIVE)
endforeach()

# Not unloadable: the library's threads and thread-key destructors would outlive its code.
target_link_options(VeskClient PRIVATE
  LINKER:--version-script=${exports} LINKER:--no-undefined LINKER:-z,nodelete)
