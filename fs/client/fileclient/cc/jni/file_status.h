#pragma once

#include <jni.h>

#include <string>
#include <string_view>

#include "fs/common/jni/references.h"

namespace vesk::fs {

class VesClient;
struct VesClntFileAttr;

// Makes the JNIFileStatus objects of one native call.
class FileStatusMaker {
 public:
  // With `needSlashVesk`, paths get the cluster's own in front. An `authority` that is null or
  // empty stands for the one that the client was opened with.
  FileStatusMaker(JNIEnv* env, VesClient* client, bool needSlashVesk, jstring authority);

  // Asks a server for the target if `fattr` is a symbolic link's. Null when the object cannot be
  // made. Leaves no exception pending and no other local reference.
  LocalRef<jobject> createJNIFileStatus(std::string_view path, const VesClntFileAttr& fattr) const;

 private:
  LocalRef<jstring> addSympath(const VesClntFileAttr& fattr) const;
  LocalRef<jstring> TextOrNull(std::string_view text) const;

  JNIEnv* const env_;
  VesClient* const client_;
  const std::string pathPrefix_;
  const jobject authority_;  // Not ours: Java's argument or the client's global reference.
};

}  // namespace vesk::fs
