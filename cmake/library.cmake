# libVeskClient.so: every layer linked whole, with only the names of exports.map visible.

get_property(layers GLOBAL PROPERTY VESK_LAYERS)
set(exports ${PROJECT_SOURCE_DIR}/cmake/exports.map)

# The objects themselves, since nothing refers to an entry point. Linking the layers as well brings
# in what they depend on.
list(TRANSFORM layers REPLACE ".+" "$<TARGET_OBJECTS:\\0>" OUTPUT_VARIABLE objects)
add_library(VeskClient SHARED ${objects})
target_link_libraries(VeskClient PRIVATE ${CryptoPP_ARCHIVE} ${layers})
set_target_properties(VeskClient PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR} LINK_DEPENDS ${exports})

# Not unloadable: the library's threads and thread-key destructors would outlive its code.
target_link_options(VeskClient PRIVATE
  LINKER:--version-script=${exports} LINKER:--no-undefined LINKER:-z,nodelete)

# Crypto++ is linked in, so that it can be kept from the host's SIGILL handler: see cpu_probe.cc.
# Its shared form, which the layers name, is then not needed and must not be loaded.
target_sources(VeskClient PRIVATE ${PROJECT_SOURCE_DIR}/fs/common/security/link/cpu_probe.cc)
target_link_options(VeskClient PRIVATE LINKER:--wrap=signal LINKER:--as-needed)
