# libVeskClient.so: every layer linked whole, with only the names of exports.map visible.

get_property(layers GLOBAL PROPERTY VESK_LAYERS)
set(exports ${PROJECT_SOURCE_DIR}/cmake/exports.map)

# The objects themselves, since nothing refers to an entry point. Linking the layers as well brings
# in what they depend on.
list(TRANSFORM layers REPLACE ".+" "$<TARGET_OBJECTS:\\0>" OUTPUT_VARIABLE objects)
add_library(VeskClient SHARED ${objects})
target_link_libraries(VeskClient PRIVATE ${layers})
set_target_properties(VeskClient PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR} LINK_DEPENDS ${exports})

# Not unloadable: the library's threads and thread-key destructors would outlive its code.
target_link_options(VeskClient PRIVATE
  LINKER:--version-script=${exports} LINKER:--no-undefined LINKER:-z,nodelete)
