#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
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

  // Longer than any real line: the largest ticket record, sealed and in Base64, takes 87,424
  // characters, and its cluster name a few more. A longer line, such as a link to /dev/zero gives,
  // ends the file, so that what a file can cost stays bounded.
  static constexpr size_t kMaxLineSize = 128 << 10;

  // Check error() next. `path` must outlive the object.
  explicit EntryFile(const char* path);
  ~EntryFile();
  EntryFile(const EntryFile&) = delete;
  EntryFile& operator=(const EntryFile&) = delete;

  // Moves to the next line that is not a comment. False at the end and after an error.
  [[nodiscard]] bool NextLine();
  // 0, E2BIG for a line of more than kMaxLineSize bytes with its newline, or the system's error
  // from opening or reading.
  int error() const { return error_; }

  const char* path() const { return path_; }
  int lineNumber() const { return lineNumber_; }
  // Empty when the line has no such token. Valid until the next line is read.
  std::string_view firstToken() const { return firstToken_; }
  std::string_view secondToken() const { return secondToken_; }

  // Decodes a token into `record`. Prints why not, and returns E2BIG or EBADF, when it cannot;
  // ENOMEM, or std::bad_alloc, when memory runs out.
  [[nodiscard]] int ParseEntry(std::string_view entry, const Format& format,
                               google::protobuf::MessageLite* record) const;
  // Prints that an entry holds no proper record, and returns EBADF.
  [[nodiscard]] int RejectRecord(const Format& format) const;

 private:
  bool ReadLine();
  bool RefuseLongLine();

  const char* const path_;
  FILE* const file_;
  int error_;
  std::string line_;
  int lineNumber_ = 0;
  std::string_view firstToken_;
  std::string_view secondToken_;
};

}  // namespace vesk::fs
