// A JVM agent that starts the library through the C API before any Java code runs, as a C program
// that embeds a JVM would.

#include <jni.h>

#include "fs/client/fileclient/cc/libhdfs/hdfs.h"

JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void* reserved) {
  (void)vm, (void)options, (void)reserved;
  return hdfsConnect("default", 0) ? JNI_OK : JNI_ERR;
}
