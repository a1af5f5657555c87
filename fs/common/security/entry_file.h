#pragma once

#include <cstdio>
#include <string_view>

namespace google::protobuf {
class MessageLite;
}

namespace vesk::fs {

// Reads a ticket file or a key file, a line of blank-separated tokens at a time. For one thread.
// Tokens may be secrets: messages name the file and the line number instead.
class EntryFile {
 public:
  // What sets the two kinds of file apart.
  struct Format {
    const char* name;  // As messages give it.
    int maxRecordSize;
  };

  // Check error() next. `path` must outlive the object.
  explicit EntryFile(const char* path);
  ~EntryFile();
  EntryFile(const EntryFile&) = delete;
  EntryFile& operator=(const EntryFile&) = delete;

  // Moves to the next line that is not a comment. False at the end and after an error.
  [[nodiscard]] bool NextLine();
  // 0, or the system's error from opening or reading.
  int error() const { return error_; }

  const char* path() const { return path_; }
  int lineNumber() const { return lineNumber_; }
  // Empty when the line has no such token. Valid until the next line is read.
  std::string_view firstToken() const { return firstToken_; }
  std::string_view secondToken() const { return secondToken_; }

  // Decodes a token into `record`. Prints why not, and returns E2BIG or EBADF, when it cannot.
  [[nodiscard]] int ParseEntry(std::string_view entry, const Format& format,
                               google::protobuf::MessageLite* record) const;
  // Prints that an entry holds no proper record, and returns EBADF.
  [[nodiscard]] int RejectRecord(const Format& format) const;

 private:
  bool ReadLine();

  const char* const path_;
  FILE* const file_;
  int error_;
  char* line_ = nullptr;  // Allocated by getline.
  size_t capacity_ = 0;
  int lineNumber_ = 0;
  std::string_view firstToken_;
  std::string_view secondToken_;
};

}  // namespace vesk::fs
