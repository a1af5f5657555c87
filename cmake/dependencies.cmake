# What the library itself depends on. `./run` installs the Debian packages that provide these.

find_package(PkgConfig REQUIRED)
find_package(Protobuf REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(CryptoPP REQUIRED IMPORTED_TARGET libcrypto++)
find_library(CryptoPP_ARCHIVE libcrypto++.a HINTS ${CryptoPP_LIBDIR} REQUIRED)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(TinyXML REQUIRED IMPORTED_TARGET tinyxml)
pkg_check_modules(UriParser REQUIRED IMPORTED_TARGET liburiparser)

# Only jni.h is wanted: C programs load the library too, so it must not link the JVM.
find_package(Java 17 REQUIRED COMPONENTS Development)
file(REAL_PATH ${Java_JAVAC_EXECUTABLE} javac)
cmake_path(GET javac PARENT_PATH jdk_bin)
find_path(VESK_JNI_INCLUDE_DIR jni.h HINTS ${jdk_bin}/../include REQUIRED)
add_library(jni_headers INTERFACE)
target_include_directories(jni_headers SYSTEM INTERFACE
  ${VESK_JNI_INCLUDE_DIR} ${VESK_JNI_INCLUDE_DIR}/linux)
