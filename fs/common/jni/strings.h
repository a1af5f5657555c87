// Text between Java and the library.
#pragma once

#include <jni.h>

#include <string>
#include <string_view>

#include "fs/common/jni/references.h"

namespace vesk::fs {

// The characters of a Java string in modified UTF-8, which is how servers store names that come
// from Java. False for a null string, and when an exception is or becomes pending; several can
// therefore be taken in a row and tested afterwards.
class UtfChars {
 public:
  UtfChars(JNIEnv* env, jstring text);
  UtfChars(const UtfChars&) = delete;
  UtfChars& operator=(const UtfChars&) = delete;
  ~UtfChars();

  explicit operator bool() const { return chars_ != nullptr; }
  // For an optional argument: it was given, but could not be had.
  bool failed() const { return text_ && !chars_; }
  bool empty() const { return !chars_ || *chars_ == '\0'; }

  // Null when false.
  const char* c_str() const { return chars_; }
  std::string_view view() const { return chars_ ? chars_ : ""; }

 private:
  JNIEnv* const env_;
  const jstring text_;
  const char* const chars_;
};

// `text`, which is not empty, less its first character as Java counts them: in UTF-8, a first byte
// and the continuation bytes after it.
const char* AfterFirstChar(const char* text);

// Decodes modified and standard UTF-8 alike, since names come from Java and from C programs. Each
// byte that belongs to neither becomes U+FFFD.
std::u16string DecodeUtf8(std::string_view text);

// A string of DecodeUtf8(text). Null when an exception is or becomes pending.
LocalRef<jstring> NewJavaString(JNIEnv* env, std::string_view text);

}  // namespace vesk::fs
