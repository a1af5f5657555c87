/*
 * Reads requests and writes replies on one socket, and breaks either at a chosen byte when told
 * to. A break in the data or in a reply goes through Pass, which stalls at a gate or ends the
 * connection. The atomic ended_ is the signal between threads: once it is set, reads of a head
 * fail and writers stop at their next step. write_mutex_ keeps the replies of several threads from
 * mixing.
 */
#include "standin/connection.h"

#include <algorithm>

namespace vesk::standin {
namespace {

// Negative positions count from the end: with 100 bytes, -4 is 96, while -200 becomes 0 and 500
// becomes 100.
size_t Place(const Breakpoint& breakpoint, size_t length) {
  const auto end = static_cast<ptrdiff_t>(length);
  const ptrdiff_t position = breakpoint.position;
  return std::clamp<ptrdiff_t>(position < 0 ? end + position : position, 0, end);
}

}  // namespace

std::optional<FrameHead> Connection::ReadHead(bool secure_prefix) {
  std::optional<FrameHead> head = FrameHead::Read(*socket_, secure_prefix);
  // A head may still have been read from a connection that another thread has ended; it is
  // dropped.
  if (ended_) return std::nullopt;
  return head;
}

bool Connection::ReadData(Call& call, const std::optional<Breakpoint>& breakpoint) {
  if (!breakpoint) return socket_->Read(&call.data, call.data_length);
  call.data.resize(call.data_length);
  const size_t first = Place(*breakpoint, call.data_length);
  return socket_->Read(call.data.data(), first) && Pass(*breakpoint) &&
         socket_->Read(call.data.data() + first, call.data_length - first);
}

void Connection::Send(Frame frame, std::string_view data, const Treatment& treatment) {
  const bool untouched = treatment.frame_edits.empty() && treatment.byte_edits.empty() &&
                         treatment.copies == 1 && !treatment.byte_by_byte && !treatment.reply_break;
  if (untouched) {
    const std::string head = frame.EncodeHead(data.size());
    std::lock_guard lock(write_mutex_);
    if (!ended_ && !socket_->Write({head, data})) End(Break::kClose);
    return;
  }

  frame.data = data;
  for (const auto& edit : treatment.frame_edits) edit(frame);
  // Frame edits come before encoding and byte edits after it, so the latter can spoil the encoded
  // form itself.
  std::string once = frame.Encode();
  for (const auto& edit : treatment.byte_edits) edit(once);
  std::string bytes;
  for (int i = 0; i < treatment.copies; ++i) bytes += once;

  const std::optional<Breakpoint>& breakpoint = treatment.reply_break;
  const size_t first = breakpoint ? Place(*breakpoint, bytes.size()) : bytes.size();
  // Held through a stall too, so other replies on this connection wait behind the broken one.
  std::lock_guard lock(write_mutex_);
  if (Write(bytes.substr(0, first), treatment.byte_by_byte) && breakpoint && Pass(*breakpoint)) {
    Write(bytes.substr(first), treatment.byte_by_byte);
  }
}

bool Connection::Write(std::string_view bytes, bool byte_by_byte) {
  const size_t step = byte_by_byte ? 1 : bytes.size();
  for (size_t sent = 0; sent < bytes.size() && !ended_; sent += step) {
    if (!socket_->Write({bytes.substr(sent, step)})) End(Break::kClose);
  }
  return !ended_;
}

bool Connection::Pass(const Breakpoint& breakpoint) {
  if (breakpoint.how == Break::kStall) return breakpoint.gate->Wait(ended_);
  End(breakpoint.how);
  return false;
}

void Connection::End(Break how) {
  // Set before the socket is touched, so that a thread woken by the shutdown sees it. This takes
  // no lock, because Send calls it while holding write_mutex_.
  ended_ = true;
  if (how == Break::kReset) {
    socket_->Abort();
  } else {
    socket_->Shutdown();
  }
}

void Connection::Leave() {
  ended_ = true;  // no reply begins after this
  // A writer that holds the lock may be blocked until the end wakes it.
  std::unique_lock lock(write_mutex_, std::try_to_lock);
  if (lock.owns_lock()) {
    socket_->Leave();
  } else {
    socket_->Shutdown();
  }
}

void Connection::Close() {
  ended_ = true;  // frees a writer that is stalled
  // Waits for a writer to let go, as the socket must not be closed under it.
  std::lock_guard lock(write_mutex_);
  socket_->Close();
}

}  // namespace vesk::standin
