# vesk_java_classes(<target> [HEADER <file>] [DEPS <target>...])
#
# Compiles the .java files in and below the current folder into java/<target>, against the classes
# of DEPS. HEADER receives the C declarations of all their natives.
function(vesk_java_classes target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "HEADER" "DEPS")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS *.java)
  set(classes ${PROJECT_BINARY_DIR}/java/${target})
  list(TRANSFORM arg_DEPS PREPEND ${PROJECT_BINARY_DIR}/java/ OUTPUT_VARIABLE class_path)
  list(TRANSFORM class_path APPEND .stamp OUTPUT_VARIABLE stamps)
  list(JOIN class_path ":" class_path)

  if(arg_HEADER)
    set(header_flags -h ${classes}.include)
    set(join_headers COMMAND ${CMAKE_COMMAND} -DFOLDER=${classes}.include -DOUTPUT=${arg_HEADER}
      -P ${PROJECT_SOURCE_DIR}/cmake/join_headers.cmake)
  endif()
  add_custom_command(OUTPUT ${classes}.stamp
    BYPRODUCTS ${arg_HEADER}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${classes} ${classes}.include
    COMMAND ${Java_JAVAC_EXECUTABLE} -J-XX:TieredStopAtLevel=1 -J-XX:+UseSerialGC -encoding UTF-8
      -cp ${classes}:${class_path} -d ${classes} ${header_flags} ${sources}
    ${join_headers}
    COMMAND ${CMAKE_COMMAND} -E touch ${classes}.stamp
    DEPENDS ${sources} ${stamps} ${arg_DEPS}
    COMMENT "Compiling the Java classes of ${target}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${classes}.stamp)
endfunction()
