#include "fs/common/security/entry_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>

#include "fs/common/security/crypto_support.h"
#include "fs/common/security/security.h"
#include "fs/common/security/security_log.h"

namespace vesk::fs {
namespace {

std::string_view WithoutLineEnd(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::string_view TakeToken(std::string_view& text) {
  constexpr std::string_view kSeparators = " \t";
  text.remove_prefix(std::min(text.find_first_not_of(kSeparators), text.size()));
  const std::string_view token = text.substr(0, text.find_first_of(kSeparators));
  text.remove_prefix(token.size());
  return token;
}

}  // namespace

EntryFile::EntryFile(const char* path)
    : path_(path), file_(std::fopen(path, "re")), error_(file_ == nullptr ? errno : 0) {}

EntryFile::~EntryFile() {
  if (file_ != nullptr) std::fclose(file_);
}

bool EntryFile::NextLine() {
  while (ReadLine()) {
    // A zero byte ends the text of a line, so that one which begins with it holds nothing.
    if (line_[0] == '\0') continue;
    std::string_view text = WithoutLineEnd(line_.c_str());
    firstToken_ = TakeToken(text);
    secondToken_ = TakeToken(text);
    if (!firstToken_.starts_with('#')) return true;
  }
  return false;
}

bool EntryFile::ReadLine() {
  if (error_ != 0) return false;
  line_.clear();
  ++lineNumber_;
  int c = 0;
  while (c != '\n' && (c = getc_unlocked(file_)) != EOF) {
    if (line_.size() == kMaxLineSize) return RefuseLongLine();
    line_.push_back(static_cast<char>(c));
  }
  if (std::ferror(file_)) error_ = errno;
  return !line_.empty() && error_ == 0;
}

bool EntryFile::RefuseLongLine() {
  SecurityError("TicketAndKey file %s line too big\n", path_);
  error_ = E2BIG;
  return false;
}

int EntryFile::ParseEntry(std::string_view entry, const Format& format,
                          google::protobuf::MessageLite* record) const {
  const int entrySize = static_cast<int>(std::min<size_t>(entry.size(), INT_MAX));
  if (Security::GetDecodedLengthForKeyFileData(BytesOf(entry), entrySize) > format.maxRecordSize) {
    SecurityError("TicketAndKey file %s line too big\n", path_);
    return E2BIG;
  }

  SecretBuffer bytes(format.maxRecordSize);
  int size = 0;
  const int err = Security::DecodeDataFromKeyFile(BytesOf(entry), entrySize, bytes.data(),
                                                  format.maxRecordSize, &size);
  if (err != 0) {
    SecurityError("Failed to parse (decode phase) the %s entry for file %s err %u\n", format.name,
                  path_, err);
    // Memory that ran out says nothing of the entry.
    return err == ENOMEM ? ENOMEM : EBADF;
  }
  // No bytes at all would parse, as an empty record, and replace a good one.
  return size > 0 && record->ParseFromArray(bytes.data(), size) ? 0 : RejectRecord(format);
}

int EntryFile::RejectRecord(const Format& format) const {
  SecurityError("Failed to parse (parse protobuf phase) the %s entry for file %s err 0\n",
                format.name, path_);
  return EBADF;
}

}  // namespace vesk::fs
