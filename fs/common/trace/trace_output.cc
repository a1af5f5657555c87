// How a tracer turns its entries into lines.

#include <algorithm>
#include <ctime>

#include "fs/common/base/assert.h"
#include "fs/common/trace/gtrace_single_thread.h"
#include "fs/common/trace/message.h"
#include "fs/common/trace/text_sink.h"

namespace vesk::fs {
namespace {

// The last field of a time text counts hundreds of microseconds.
long Ticks(const timeval& time) {
  constexpr long kMicrosPerTick = 100;
  return time.tv_usec / kMicrosPerTick;
}

tm LocalTime(const timeval& time) {
  tm local{};
  if (localtime_r(&time.tv_sec, &local) == nullptr) return {};
  return local;
}

void WriteTimeOfDay(TextSink& sink, const tm& local) {
  sink.Printf("%02u:%02u:%02u", local.tm_hour, local.tm_min, local.tm_sec);
}

void WriteSource(TextSink& sink, SourceInfo source) {
  sink.Printf("%s:%u ", FileIdInfo[source.fileId], source.lineNo);
}

}  // namespace

void GTraceSingleThread::Dump(bool shouldLock) {
  const auto lock = Lock(shouldLock);
  if (!IsContinuous()) {
    for (const TraceBuffer* buffer : {&oldBuffer_, &buffer_}) {
      buffer->VisitOldestFirst([&](const Entry& entry) {
        PrintLine(LineOf(*buffer, entry));
        return true;
      });
    }
  }
  DiscardEntries();
  out_.Flush();
}

void GTraceSingleThread::FlushOutput() {
  const auto lock = Lock();
  out_.Flush();
}

int GTraceSingleThread::Print(char* buffer, int length) {
  const auto lock = Lock();
  int count = PrintHeader(buffer, length);
  for (const TraceBuffer* entries : {&buffer_, &oldBuffer_}) {
    entries->VisitNewestFirst([&](const Entry& entry) {
      if (count >= length) return false;
      count += PrintLine(buffer + count, length - count, LineOf(*entries, entry));
      return true;
    });
  }
  return std::min(count, length);
}

void GTraceSingleThread::PrintHeader(bool formatTime) {
  if (!header_) return;
  if (formatTime) FormatTime(header_->startTime);
  TextSink sink(out_.get());
  WriteHeader(sink);
}

int GTraceSingleThread::PrintHeader(char* buffer, int remaining) {
  TextSink sink(buffer, remaining);
  if (header_) {
    FormatTime(header_->startTime);
    WriteHeader(sink);
  }
  return sink.count();
}

int GTraceSingleThread::PrintEntry(char* buffer, int remaining, const Entry* e,
                                   const uint64_t* data) {
  return PrintLine(buffer, remaining, {*e, data, e->fmt});
}

void GTraceSingleThread::PrintData(FILE* out, uint8_t type, uint8_t length, const char* fmt,
                                   const uint64_t* data) {
  TextSink sink(out);
  RenderMessage(sink, type, length, fmt, data);
}

int GTraceSingleThread::PrintData(char* buffer, int remaining, uint8_t type, uint8_t length,
                                  const char* fmt, const uint64_t* data) {
  TextSink sink(buffer, remaining);
  RenderMessage(sink, type, length, fmt, data);
  return sink.count();
}

GTraceSingleThread::Line GTraceSingleThread::LineOf(const TraceBuffer& buffer,
                                                    const Entry& entry) const {
  const char* format = buffer.IsImage()
                           ? LookupFmtStr(imageFormats_.data(), imageFormats_.size(), entry.fmt)
                           : entry.fmt;
  return {entry, entry.data(), format};
}

uint32_t GTraceSingleThread::PrintEntryOf(const TraceBuffer& buffer, uint32_t index) {
  const Entry* entry = buffer.At(index);
  VESK_ASSERT(entry != nullptr);
  PrintLine(LineOf(buffer, *entry));
  return entry->nextEntry;
}

void GTraceSingleThread::PrintLine(const Line& line) {
  FormatTimeUnlessCached(line.entry.timestamp);
  TextSink sink(out_.get());
  WriteLine(sink, line);
}

int GTraceSingleThread::PrintLine(char* buffer, int remaining, const Line& line) {
  FormatTimeUnlessCached(line.entry.timestamp);
  TextSink sink(buffer, remaining);
  WriteLine(sink, line);
  return sink.count();
}

void GTraceSingleThread::PrintShortLine(const Line& line) {
  TextSink sink(out_.get());
  if (FormatShortTime(line.entry.timestamp)) sink.Write(prevTimeBuffer_);
  WriteSource(sink, line.entry.source);
  WriteMessage(sink, line);
}

void GTraceSingleThread::WriteLine(TextSink& sink, const Line& line) const {
  const moduleInfo& module = ModuleInfo[line.entry.module];
  const char* moduleText = header_ && header_->custmsg ? header_->custmsg->c_str() : module.name;
  sink.Printf("%s %s %s ", prevTimeBuffer_, LevelInfo[line.entry.level], moduleText);
  WriteSource(sink, line.entry.source);
  sink.WriteId(module, line.entry.userDefID);
  WriteMessage(sink, line);
}

void GTraceSingleThread::WriteMessage(TextSink& sink, const Line& line) {
  if (line.format != nullptr) {
    RenderMessage(sink, line.entry.type, line.entry.length, line.format, line.data);
  }
  sink.Write("\n");
}

void GTraceSingleThread::WriteHeader(TextSink& sink) const {
  sink.Printf("%s Program: %s on Host: %s IP: ", prevTimeBuffer_, header_->program.c_str(),
              header_->hostname.c_str());
  sink.WriteAddress(header_->ip);
  sink.Printf(", Port: %u, PID: %u\n", header_->port, header_->pid);
}

void GTraceSingleThread::FormatTimeUnlessCached(const timeval& time) {
  const bool cached =
      prevTimeIsFull_ && time.tv_sec == prevTime_.tv_sec && Ticks(time) == Ticks(prevTime_);
  if (!cached) FormatTime(time);
}

void GTraceSingleThread::FormatTime(const timeval& time) {
  constexpr unsigned kFirstYear = 1900;
  const tm local = LocalTime(time);
  TextSink sink(prevTimeBuffer_, sizeof prevTimeBuffer_);
  sink.Printf("%04u-%02u-%02u ", kFirstYear + local.tm_year, local.tm_mon + 1, local.tm_mday);
  WriteTimeOfDay(sink, local);
  sink.Printf(",%04lu", Ticks(time));
  prevTime_ = time;
  prevTimeIsFull_ = true;

  if (out_.shouldRotateLog() && out_.IsLogFileReachedLimit() && out_.RotateLog()) {
    PrintHeader(/*formatTime=*/false);
  }
}

bool GTraceSingleThread::FormatShortTime(const timeval& time) {
  if (time.tv_sec == prevTime_.tv_sec) return false;
  TextSink sink(prevTimeBuffer_, sizeof prevTimeBuffer_);
  WriteTimeOfDay(sink, LocalTime(time));
  sink.Write(" ");
  prevTime_ = time;
  prevTimeIsFull_ = false;
  return true;
}

}  // namespace vesk::fs
