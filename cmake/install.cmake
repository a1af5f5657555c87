# What `cmake --install` gives: the library, its C header, and the means for pkg-config and
# find_package(VeskClient) to find them. The installed tree may be moved.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(api_dir ${PROJECT_SOURCE_DIR}/fs/client/fileclient/cc/libhdfs)
set(header_dir ${CMAKE_INSTALL_INCLUDEDIR}/vesk)
set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/VeskClient)

add_library(Vesk::Client ALIAS VeskClient)
set_target_properties(VeskClient PROPERTIES EXPORT_NAME Client)
target_include_directories(VeskClient INTERFACE $<BUILD_INTERFACE:${api_dir}>)

install(TARGETS VeskClient EXPORT VeskClient INCLUDES DESTINATION ${header_dir})
install(FILES ${api_dir}/hdfs.h DESTINATION ${header_dir})

install(EXPORT VeskClient NAMESPACE Vesk:: FILE VeskClientConfig.cmake DESTINATION ${package_dir})
write_basic_package_version_file(VeskClientConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VeskClientConfigVersion.cmake DESTINATION ${package_dir})

# The prefix may be chosen as late as the installation, so the file names nothing absolute.
file(RELATIVE_PATH headers_from_libdir
  ${CMAKE_INSTALL_FULL_LIBDIR} ${CMAKE_INSTALL_FULL_INCLUDEDIR}/vesk)
configure_file(cmake/vesk-client.pc.in vesk-client.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vesk-client.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
