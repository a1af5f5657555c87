// The C half of a process that uses both interfaces of the library.

#include <jni.h>

#include "fs/client/fileclient/cc/libhdfs/hdfs.h"

// As an agent it connects before any Java code runs, like a C program that embeds a JVM.
JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void* reserved) {
  (void)vm, (void)options, (void)reserved;
  return hdfsConnect("default", 0) ? JNI_OK : JNI_ERR;
}

JNIEXPORT jboolean JNICALL Java_StartupCases_writeThroughC(JNIEnv* env, jclass type) {
  (void)env, (void)type;
  hdfsFS fs = hdfsConnect("default", 0);
  hdfsFile file = fs ? hdfsOpenFile(fs, "/from-c", O_WRONLY, 0, 0, 0) : NULL;
  return file && hdfsWrite(fs, file, "c", 1) == 1 && hdfsCloseFile(fs, file) == 0;
}
