/*
 * Draws random file operations and keeps, for each file, the bytes it must hold. Reads and
 * listings are compared with that model, and successful flushes and closes hold it against the
 * stored bytes. Writes pile up as unacknowledged ranges until Acknowledge settles them: success
 * demands that everything is stored, failure only that the bytes outside those ranges survived,
 * and then the stored bytes become the model. Prepare must run before a worker is used, and Finish
 * before ExpectAllReadable.
 */
#include "tests/faults/file_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <utility>

#include "tests/support/sample_data.h"

namespace vesk::test {
namespace {

constexpr char kStripedFile[] = "/striped";
constexpr size_t kChunkSize = 128 << 10;
constexpr size_t kStripeSize = 50'000;  // Neighbours meet within a block.
constexpr size_t kLongestTransfer = 100'000;
constexpr size_t kLongestRewrite = 10'000;
// Appends start no later than this and random offsets lie below it, which keeps files from growing
// without end: the first piece of a write ends by 362'144.
constexpr size_t kLastWriteOffset = 2 * kChunkSize;
constexpr size_t kMostFiles = 3;
constexpr std::chrono::seconds kLongerThanCachesLast{4};

std::string DirectoryOf(int worker) { return "/worker" + std::to_string(worker); }

testing::AssertionResult SameBytes(std::string_view actual, std::string_view expected) {
  if (actual == expected) return testing::AssertionSuccess();
  // With both ends given, the search stops at the shorter text, so "abc" against "abcd" reports
  // position 3.
  const auto differs =
      std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  return testing::AssertionFailure()
         << actual.size() << " bytes for " << expected.size()
         << " expected, the first wrong one at " << differs.first - actual.begin();
}

// The offset is clamped because substr throws past the end; the length it cuts itself. Of 10
// bytes, offset 8 and length 5 give 2, and offset 12 gives none.
std::string_view Slice(std::string_view bytes, size_t offset, size_t length) {
  return bytes.substr(std::min(offset, bytes.size()), length);
}

bool WriteAt(hdfsFS fs, hdfsFile file, size_t offset, std::string_view bytes) {
  EXPECT_EQ(hdfsSeek(fs, file, static_cast<tOffset>(offset)), 0);
  const tSize count = hdfsWrite(fs, file, bytes.data(), static_cast<tSize>(bytes.size()));
  EXPECT_TRUE(count == -1 || count == std::ssize(bytes));
  return count != -1;
}

}  // namespace

void FileWorker::Prepare(standin::Files& files, int workers) {
  constexpr std::array kCompressions = {fs::FCT_OFF, fs::FCT_LZ4, fs::FCT_LZF};
  for (int id = 0; id < workers; ++id) {
    // Compression and wire security repeat together only after six workers: 0 has FCT_OFF with
    // security, 3 has FCT_OFF without.
    files.MakeDir(DirectoryOf(id),
                  standin::Layout{.chunk_size = kChunkSize,
                                  .compression = kCompressions[id % kCompressions.size()],
                                  .wire_security = id % 2 == 0});
  }
  files.MakeFile(kStripedFile, "",
                 standin::Layout{.chunk_size = kChunkSize, .wire_security = true});
}

FileWorker::FileWorker(hdfsFS fs, standin::Files& files, HeldClock& clock, int id, Dice& dice)
    : fs_(fs), stored_(files), clock_(clock), id_(id), dice_(dice), directory_(DirectoryOf(id)) {}

bool FileWorker::DoSomething() {
  if (files_.empty() || (files_.size() < kMostFiles && dice_.OneIn(8))) return Create();
  // The reference holds only until files_ grows or shrinks, so each branch returns right after its
  // one operation.
  File& file = files_[dice_.Below(files_.size())];
  SCOPED_TRACE(file.path);
  if (dice_.OneIn(3)) {
    // The added one lets the offset fall right at the end, where a read must give nothing.
    return Read(file, {dice_.Below(file.contents.size() + 1), dice_.Length(kLongestTransfer)});
  }
  if (dice_.OneIn(8)) return WriteStripe();
  if (file.writer != nullptr) {
    if (dice_.OneIn(5)) return Close(file);
    return dice_.OneIn(4) ? Flush(file) : Write(file);
  }
  // Only a file without a writer gets here, so Rename and Delete never meet an open one.
  if (dice_.OneIn(2)) return Reopen(file, /*truncate=*/dice_.OneIn(3));
  if (dice_.OneIn(2)) return List();
  return dice_.OneIn(2) ? Rename(file) : Delete(file);
}

void FileWorker::Finish() {
  for (File& file : files_) {
    if (file.writer != nullptr) Close(file);
  }
}

void FileWorker::ExpectAllReadable() {
  EXPECT_TRUE(List());
  for (File& file : files_) {
    SCOPED_TRACE(file.path);
    EXPECT_TRUE(SameBytes(stored_.Contents(file.path), file.contents));
    // One byte more than the model holds, so that a file that is too long shows.
    EXPECT_TRUE(Read(file, {0, file.contents.size() + 1}));
  }
}

// ---- Data

bool FileWorker::Create() {
  const std::string path = NewPath();
  const hdfsFile writer = hdfsOpenFile(fs_, path.c_str(), O_WRONLY, 0, 0, kChunkSize);
  // A failed open may still have created the file. It then joins the model without a writer, or
  // List would count one too many.
  if (writer == nullptr && !stored_.Exists(path)) return false;
  files_.push_back({.path = path, .writer = writer});
  return writer != nullptr && Write(files_.back());
}

bool FileWorker::Reopen(File& file, bool truncate) {
  file.writer = hdfsOpenFile(fs_, file.path.c_str(), O_WRONLY | (truncate ? 0 : O_APPEND), 0, 0, 0);
  const bool opened = file.writer != nullptr;
  // A failed open may have truncated all the same, which only the stored bytes tell. An old
  // acknowledgedSize would make the next failure demand bytes that are gone.
  if (truncate && (opened || stored_.Contents(file.path).empty())) {
    file.contents.clear();
    file.acknowledgedSize = 0;
  }
  if (!opened) {
    Relearn();
    return false;
  }
  EXPECT_EQ(hdfsTell(fs_, file.writer), std::ssize(file.contents));
  return Write(file);
}

// Appends, overwrites or leaves a hole. Then it may write over that again while it is on its way.
bool FileWorker::Write(File& file) {
  size_t offset = file.contents.size();
  if (offset > kLastWriteOffset || dice_.OneIn(2)) offset = dice_.Below(kLastWriteOffset);
  std::string_view bytes = SomeBytes(kLongestTransfer);
  do {
    // The model changes before the call, since a failed write may have stored some of its bytes. A
    // hole fills with zeros: 5 bytes at 100 in a file of 10 make 105, with zeros from 10 to 99.
    file.contents.resize(std::max(file.contents.size(), offset + bytes.size()));
    file.contents.replace(offset, bytes.size(), bytes);
    file.unacknowledged.push_back({offset, bytes.size()});
    if (!WriteAt(fs_, file.writer, offset, bytes)) return Acknowledge(file, /*flushed=*/false);
    // The next piece starts inside the last one: after 500 bytes at 1'000, somewhere from 1'000 to
    // 1'499.
    offset += dice_.Below(bytes.size());
    bytes = SomeBytes(kLongestRewrite);
  } while (dice_.OneIn(2));
  return true;
}

bool FileWorker::Flush(File& file) { return Acknowledge(file, hdfsFlush(fs_, file.writer) == 0); }

bool FileWorker::Close(File& file) {
  // The writer is cleared whatever the result, so that Acknowledge does not close the handle again
  // after a failure.
  return Acknowledge(file, hdfsCloseFile(fs_, std::exchange(file.writer, nullptr)) == 0);
}

// After a failure the file is closed, and the model goes on from whatever did get stored.
bool FileWorker::Acknowledge(File& file, bool flushed) {
  if (flushed) {
    EXPECT_TRUE(SameBytes(stored_.Contents(file.path), file.contents));
  } else {
    if (file.writer != nullptr) hdfsCloseFile(fs_, std::exchange(file.writer, nullptr));
    ExpectAcknowledgedBytes(file);
    file.contents = stored_.Contents(file.path);
    Relearn();
  }
  // Either way the model now equals what is stored, and later failures are measured from here.
  file.unacknowledged.clear();
  file.acknowledgedSize = file.contents.size();
  return flushed;
}

// A failed write may damage its own range, but nothing else.
void FileWorker::ExpectAcknowledgedBytes(const File& file) {
  std::string stored = stored_.Contents(file.path);
  EXPECT_GE(stored.size(), file.acknowledgedSize);
  EXPECT_LE(stored.size(), file.contents.size());
  // Missing bytes become zeros, as in a hole of the model. Copying the failed ranges from the
  // model leaves the rest to compare: with 100 bytes acknowledged and a write from 80 to 120,
  // bytes 0 to 79 must match.
  stored.resize(file.contents.size());
  for (const Range& range : file.unacknowledged) {
    stored.replace(range.offset, range.length, file.contents, range.offset, range.length);
  }
  EXPECT_TRUE(SameBytes(stored, file.contents));
}

bool FileWorker::Read(File& file, Range range) {
  const hdfsFile reader = hdfsOpenFile(fs_, file.path.c_str(), O_RDONLY, 0, 0, 0);
  if (reader == nullptr) return false;
  std::vector<char> buffer(range.length);  // Exactly, so that a sanitizer sees an overrun.
  const tSize count = hdfsPread(fs_, reader, static_cast<tOffset>(range.offset), buffer.data(),
                                static_cast<tSize>(range.length));
  EXPECT_EQ(hdfsCloseFile(fs_, reader), 0);
  if (count < 0) return false;

  // Compared before the Flush below, which replaces file.contents when it fails.
  const testing::AssertionResult same = SameBytes({buffer.data(), static_cast<size_t>(count)},
                                                  Slice(file.contents, range.offset, range.length));
  // A reader misses what has failed in the background. The writer must then learn of it.
  if (!same && file.writer != nullptr && !Flush(file)) return false;
  EXPECT_TRUE(same) << "reading from " << range.offset;
  return true;
}

bool FileWorker::WriteStripe() {
  const hdfsFile writer = hdfsOpenFile(fs_, kStripedFile, O_WRONLY | O_APPEND, 0, 0, 0);
  if (writer == nullptr) return false;
  const std::string_view bytes = SomeBytes(kStripeSize);
  // Keeps the write within this worker's stripe: worker 2 with 20'000 bytes starts between 100'000
  // and 130'000, and ends by 150'000.
  const size_t offset = id_ * kStripeSize + dice_.Below(kStripeSize - bytes.size() + 1);
  const bool accepted = WriteAt(fs_, writer, offset, bytes);
  // The close stands first in the condition, so it happens even when the write was refused.
  if (hdfsCloseFile(fs_, writer) != 0 || !accepted) return false;
  EXPECT_TRUE(SameBytes(stored_.Read(kStripedFile, offset, bytes.size()), bytes)) << kStripedFile;
  return true;
}

// ---- Names. A change that has failed may have been made all the same.

bool FileWorker::Rename(File& file) {
  const std::string path = NewPath();
  const bool renamed = hdfsRename(fs_, file.path.c_str(), path.c_str()) == 0;
  EXPECT_NE(stored_.Exists(file.path), stored_.Exists(path));
  // A rename that was reported as failed but made anyway still moves the model.
  if (renamed || stored_.Exists(path)) file.path = path;
  EXPECT_TRUE(stored_.Exists(file.path));
  return renamed;
}

bool FileWorker::Delete(File& file) {
  const bool deleted = hdfsDelete(fs_, file.path.c_str(), /*recursive=*/0) == 0;
  const bool exists = stored_.Exists(file.path);
  EXPECT_FALSE(deleted && exists);
  // Presence in the store, not the result, decides whether the model forgets the file. After the
  // erase, `file` no longer refers to it.
  if (!exists) files_.erase(files_.begin() + (&file - files_.data()));
  return deleted;
}

bool FileWorker::List() {
  int count = 0;
  hdfsFileInfo* const infos = hdfsListDirectory(fs_, directory_.c_str(), &count);
  if (infos == nullptr) return false;
  std::map<std::string, tOffset> sizes;
  for (int i = 0; i < count; ++i) sizes[infos[i].mName] = infos[i].mSize;
  hdfsFreeFileInfo(infos, count);

  // Equal counts, with each expected name found below, rule out unknown files in the directory.
  EXPECT_EQ(count, std::ssize(files_));
  for (const File& file : files_) {
    EXPECT_TRUE(sizes.contains(file.path)) << file.path;
    if (file.writer != nullptr) continue;
    EXPECT_EQ(sizes[file.path], std::ssize(file.contents)) << file.path;
  }
  return true;
}

// The client cannot know how far a failed change got, until what it has cached expires.
void FileWorker::Relearn() { clock_.Advance(kLongerThanCachesLast); }

// Numbers are not reused, so a name left in doubt by a failure cannot clash with a later file.
std::string FileWorker::NewPath() { return directory_ + "/file" + std::to_string(++namesUsed_); }

// The view points into a static string and so outlives the call. `most` must stay below the size
// of the supply, or the limit given to Below could reach zero.
std::string_view FileWorker::SomeBytes(size_t most) {
  static const std::string kSupply =
      RandomBytes(kLongestTransfer) + SampleText(2 * kLongestTransfer);
  const size_t length = dice_.Length(most);
  return std::string_view(kSupply).substr(dice_.Below(kSupply.size() - length), length);
}

}  // namespace vesk::test
