#include "fs/rpc/frame_reader.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "fs/rpc/binding_table.h"
#include "fs/rpc/channel.h"
#include "fs/rpc/diagnostics.h"
#include "fs/rpc/frame_checks.h"
#include "fs/rpc/program.h"
#include "fs/rpc/slab.h"
#include "fs/rpc/socket.h"
#include "fs/rpc/stats.h"
#include "fs/rpc/tcp.h"
#include "fs/rpc/wake_up.h"

namespace vesk::fs {
namespace {

// The words with which an ONC RPC call begins.
struct OncCallHeader {
  static OncCallHeader Decode(std::span<const uint8_t> bytes) {
    uint32_t words[6];
    std::memcpy(words, bytes.data(), sizeof words);
    return {ntohl(words[0]), ntohl(words[1]), ntohl(words[2]),
            ntohl(words[3]), ntohl(words[4]), ntohl(words[5])};
  }

  bool IsCall() const { return type == 0 || rpcVersion == 2; }
  bool IsNfs3Write() const { return program == 100003 && version == 3 && procedure == 7; }

  void Print(const char* lead, uint32_t length) const {
    RpcPrint("%s len %u, msgtype %u, rpcvers %u, prog %u, proc %u\n", lead, length, type,
             rpcVersion, program, procedure);
  }

  uint32_t xid, type, rpcVersion, program, version, procedure;
};

// A write of 128 KiB and its arguments.
constexpr uint32_t kMaxOncRecordLen = 131271;
constexpr uint32_t kOncLastFragment = 1U << 31;

bool UsesSecurePrefix(const Socket& socket) {
  return socket.connection() != nullptr ? socket.connection()->channel().secure()
                                        : partOfSecureCluster.load();
}

bool IsReadWhole(const FramePrefix& prefix) {
  return prefix.BodyLen() <= RpcCallContext::TmpAreaLen;
}

constexpr size_t kReadAheadLen = 4096;

// What the reader that runs reads ahead: only one runs at a time, on the RPC thread.
std::array<uint8_t, kReadAheadLen> readAheadBuffer;

}  // namespace

// What a reader keeps of that, taken from a slab so that a warm process allocates nothing for it.
struct KeptAhead {
  std::array<uint8_t, kReadAheadLen> bytes;
  KeptAhead* next = nullptr;
};

namespace {

Slab<KeptAhead>& KeptAheadSlab() {
  static auto& slab = *new Slab<KeptAhead>("KeptAhead");
  return slab;
}

}  // namespace

FrameReader::FrameReader(Socket& socket, bool isONC)
    : socket_(socket),
      isONC_(isONC),
      state_(isONC ? State::ReadingONCLen : State::ReadingTotalLen) {}

FrameReader::~FrameReader() {
  ReadBudget::Get().Forget(*this);
  DropKeptAhead();
}

void FrameReader::DataArrived() {
  try {
    ReadFrames();
  } catch (...) {
    // What was read ahead is still the stream's, whatever a frame that was handed on threw.
    EndTurn();
    throw;
  }
  EndTurn();
}

void FrameReader::EndTurn() {
  try {
    KeepWhatWasReadAhead();
  } catch (const std::bad_alloc&) {
    LoseStream();
  }
  ReadBudget::Get().TurnEnded(*this);
}

void FrameReader::RoomMade() { socket_.Schedule(); }

// Only the steps of a frame that the reader holds allocate for it, so that is the one to lose; what
// a frame that has been handed on throws is for the top of the loop.
void FrameReader::ReadFrames() {
  for (;;) {
    try {
      while (!socket_.closed() && Step()) {
      }
      return;
    } catch (const std::bad_alloc&) {
      if (socket_.closed() || !HoldsFrame()) throw;
      LoseFrame();
    }
  }
}

bool FrameReader::Step() {
  switch (state_) {
    case State::ReadingTotalLen:
      return MayBeginFrame() && ReadPrefix();
    case State::HaveTotalLen:
      return BeginFrame();
    case State::ReadingHdr:
      return ReadHeader();
    case State::ReadingRequest:
      return ReadMessage();
    case State::WaitingForDataRead:
      return false;
    case State::ReadingData:
      return ReadData();
    case State::ConsumeStale:
      return ConsumeStale();
    case State::ReadingONCLen:
      return MayBeginFrame() && ReadOncLength();
    case State::HaveONCLen:
      return BeginOncCall();
    case State::ReadingONCHeader:
      return ReadOncCall();
  }
  return false;
}

bool FrameReader::MayBeginFrame() {
  const bool stopped = socket_.readNotifyDisabled();
  if ((stopped && !socket_.readsToEnd()) || !socket_.MayBeginFrame(!readAhead_.empty())) {
    return false;
  }
  pastStop_ = stopped;
  return true;
}

bool FrameReader::SkipsRequests() const { return socket_.draining() || pastStop_; }

bool FrameReader::HoldsFrame() const {
  switch (state_) {
    case State::HaveTotalLen:
    case State::ReadingHdr:
    case State::ReadingRequest:
    case State::HaveONCLen:
    case State::ReadingONCHeader:
      return true;
    default:
      return false;
  }
}

uint32_t FrameReader::Unread() const {
  const auto read = static_cast<uint32_t>(bytesRecd_);
  switch (state_) {
    case State::ReadingHdr:
      return prefix_.BodyLen() - read;
    case State::ReadingRequest:
      return prefix_.msgLen + prefix_.DataLen() - read;
    case State::HaveONCLen:
      return oncLen_;
    case State::ReadingONCHeader:
      return oncLen_ - read;
    case State::HaveTotalLen:
      return prefix_.BodyLen();
    default:
      return 0;
  }
}

bool FrameReader::InMidFrame() const {
  switch (state_) {
    case State::ReadingTotalLen:
    case State::ReadingONCLen:
      return bytesRecd_ > 0;
    case State::WaitingForDataRead:
      return false;
    default:
      return true;
  }
}

bool FrameReader::Fail(int err) {
  socket_.CloseSocket(err);
  return false;
}

void FrameReader::Enter(State state) {
  RPC_TRACE(kTraceFrames, "state %d ---> %d\n", static_cast<int>(state_), static_cast<int>(state));
  state_ = state;
  bytesRecd_ = 0;
  waitsToGrow_ = false;
}

void FrameReader::StartNextFrame() {
  Enter(isONC_ ? State::ReadingONCLen : State::ReadingTotalLen);
}

bool FrameReader::ReadPrefix() {
  const std::span bytes(prefixBytes_.data(), FramePrefix::SizeOf(UsesSecurePrefix(socket_)));
  if (!Fill(bytes)) return false;
  socket_.FrameBegun();
  prefix_ = FramePrefix::Decode(bytes);
  if (prefix_.IsWakeUp()) {
    // Anybody may send one, so it earns a connection nothing. It only tells our own wake-up
    // connection apart.
    if (WakeUp::Get().IsOwnConnection(socket_.peer())) socket_.KeepForWakeUps();
    WakeUp::Get().Received();
    StartNextFrame();
    return true;
  }
  if (!ValidateLengths(socket_, prefix_)) return Fail(E2BIG);
  Enter(State::HaveTotalLen);
  return true;
}

bool FrameReader::HoldsRequests() const {
  return socket_.connection() != nullptr && socket_.connection()->HoldsRequests();
}

bool FrameReader::HoldsLittle() const {
  return socket_.connection() == nullptr ||
         socket_.connection()->RequestBytes() <= ReadBudget::kLittle;
}

bool FrameReader::OpenContext() {
  ReadBudget& budget = ReadBudget::Get();
  const ReadBudget::Share share = ReadBudget::ShareOf(socket_);
  // A frame whose requests are skipped adds none to those that its connection holds.
  const bool adds = HoldsRequests() && !SkipsRequests();
  bool little = false;
  if (!budget.MayBegin(*this, share, adds, HoldsLittle(), &little)) {
    // The share's bound stops the reader too, and is passed in the same way.
    if (!adds || !socket_.readsToEnd() || !budget.MayBegin(*this, share, false, true, &little)) {
      return false;
    }
    pastStop_ = true;
  }
  ctx_ = RpcCallContext::Alloc();
  budget.Open(ctx_.get(), share, little);
  return true;
}

// Each section is begun in the state that reads it, which tells what a frame that runs out of
// memory has left to skip.
bool FrameReader::BeginFrame() {
  if (!OpenContext()) return false;
  Enter(State::ReadingHdr);
  StartSection(prefix_.ticketLen + prefix_.hdrLen);
  return true;
}

bool FrameReader::ReadHeader() {
  if (!FillSection()) return false;
  const HeaderVerdict verdict = ValidateRpcHeader(socket_, prefix_, ctx_.get());
  if (verdict == HeaderVerdict::kTicketRefused) return RefuseTicket();
  if (verdict == HeaderVerdict::kInvalid) return Fail(EFAULT);
  if (ctx_->hdr.request() && SkipsRequests()) return SkipRequest();
  if (ctx_->hdr.request() && !FindProgram()) return Fail(ENOSYS);
  if (AnnouncesTooMuch(socket_, prefix_, *ctx_)) return Refuse(RpcProgram::kCallRefused);

  // A header that opened under a key of the session or of a valid ticket is a peer's.
  if (ctx_->held.share == ReadBudget::kStrangers && (ctx_->knowsSessionKey || ctx_->ticket)) {
    ReadBudget& budget = ReadBudget::Get();
    budget.FrameEnded(*this);
    budget.Move(ctx_.get(), ReadBudget::kPeers);
  }
  Enter(State::ReadingRequest);
  StartSection(prefix_.msgLen + (IsReadWhole(prefix_) ? prefix_.DataLen() : 0));
  return true;
}

bool FrameReader::SkipRequest() {
  // Dropping the context lets the reader skip the rest, as for raw data that nobody takes.
  (void)HandOver(Unread());
  return true;
}

// A request goes as one that is skipped, and its peer's call ends as that of such a one would. A
// reply's call ends at once, once the reply has passed what its connection asks of every frame; and
// so does every call of ours that awaits its reply on the channel when the header is not known,
// since any of them may have been the one. Calls are ended last, since their completions may close
// the socket.
void FrameReader::LoseFrame() {
  // Its name would take memory too.
  RPC_PRINT_LIMITED("A frame from %x:%d found no memory, and is skipped\n", PeerIp(socket_.peer()),
                    PeerPort(socket_.peer()));
  Connection* conn = isONC_ ? nullptr : socket_.connection();
  if (state_ == State::ReadingRequest) {
    // Dropping the context skips the rest, as for a request that is skipped.
    RpcCallContext::Ptr ctx = HandOver(Unread());
    if (!ctx->hdr.request() && conn != nullptr) EndLostReply(*conn, std::move(ctx));
    return;
  }
  ctx_.reset();
  ReadBudget::Get().FrameEnded(*this);
  dataLeft_ = Unread();
  Enter(State::ConsumeStale);
  socket_.ReadsOfDataChanged();
  if (conn != nullptr) conn->channel().RepliesLost(ENOMEM);
}

// A reply whose header was read ends its own call, as one that is lost while it is read. Every call
// of ours that awaits its reply on the channel ends only when what is lost may hold a header that
// was never read: of the frame at hand, or of one after it that was read ahead.
void FrameReader::LoseStream() {
  RPC_PRINT_LIMITED("No memory to keep what was read ahead from %x:%d, closing\n",
                    PeerIp(socket_.peer()), PeerPort(socket_.peer()));
  const std::optional<uint32_t> ofFrame = LeftOfReadFrame();
  const bool headersLost = !ofFrame || readAhead_.size() > *ofFrame;
  readAhead_ = {};
  // The raw data of a frame that has been handed on fails with ENOMEM when its read begins, as one
  // whose read has begun does with the close.
  if (dataOwner_ != nullptr && getdataWA_ == nullptr) {
    UnlinkDataOwner(RpcCallContext::LostForMemory);
  }
  RpcCallContext::Ptr reply;
  if (state_ == State::ReadingRequest && !ctx_->hdr.request()) {
    reply = std::move(ctx_);
    ReadBudget::Get().FrameEnded(*this);
  }
  if (Connection* conn = socket_.connection()) {
    if (reply != nullptr) EndLostReply(*conn, std::move(reply));
    if (headersLost) conn->channel().RepliesLost(ENOMEM);
  }
  // Ending a call may have closed it already.
  if (!socket_.closed()) socket_.CloseSocket(ENOMEM);
}

// What its connection asks of every frame comes first: one in the clear on a secure channel is
// refused as it would have been whole, and one that cannot even be checked closes its connection.
void FrameReader::EndLostReply(Connection& conn, RpcCallContext::Ptr ctx) {
  int err;
  try {
    err = AdmitFrame(socket_, ctx.get());
  } catch (const std::bad_alloc&) {
    err = ENOMEM;
  }
  if (err != 0) {
    socket_.CloseSocket(err);
    return;
  }
  conn.channel().ReplyUnread(conn, std::move(ctx), ENOMEM);
}

std::optional<uint32_t> FrameReader::LeftOfReadFrame() const {
  switch (state_) {
    case State::ReadingRequest:
      return Unread();
    case State::WaitingForDataRead:
    case State::ReadingData:
    case State::ConsumeStale:
      return dataLeft_;
    default:
      return std::nullopt;
  }
}

void FrameReader::DropRequests() {
  if (state_ == State::ReadingRequest && ctx_->hdr.request()) {
    (void)SkipRequest();
  } else if (state_ == State::WaitingForDataRead && dataOwner_->hdr.request()) {
    UnlinkDataOwner(RpcCallContext::CallFailed);
    Enter(State::ConsumeStale);
    socket_.ReadsOfDataChanged();
  }
}

bool FrameReader::FindProgram() {
  const uint16_t programId = ProgramOf(ctx_->hdr.program_proc());
  ctx_->program = LookupProgram(programId);
  if (ctx_->program != nullptr) return true;
  RPC_PRINT_LIMITED("prog: %d, proc %d, RpcProgram not found%s\n", programId, ctx_->procedureId,
                    prefix_.SectionsLen() > RpcCallContext::TmpAreaLen ? "." : "");
  return false;
}

bool FrameReader::RefuseTicket() {
  // The header could not be read, so the rejection echoes nothing.
  ctx_->hdr.Clear();
  ctx_->hdr.set_epoch(NewBindingEpoch());
  return Refuse(RpcProgram::kTicketRefused);
}

// The rest of the frame is skipped, which costs no memory and only as much time as the peer spends
// sending it; closing instead would cost the peer no more than a new connection.
bool FrameReader::Refuse(uint16_t reason) {
  Connection* conn = socket_.connection();
  if (conn == nullptr) conn = BindingTable::Get().CreateAnon(&socket_, /*isONC=*/false);
  conn->Stamp(ctx_.get());
  // We answer it, as we would answer any other request.
  socket_.Heard();
  conn->channel().RejectCall(HandOver(prefix_.msgLen + prefix_.DataLen()), reason);
  return true;
}

bool FrameReader::ReadMessage() {
  if (!FillSection()) return false;
  const std::span<uint8_t> bytes = ctx_->msg.bytes();
  if (!ValidateRequest(prefix_, bytes.first(prefix_.msgLen), ctx_.get())) return Fail(EFAULT);
  ReadBudget::Get().Update(ctx_.get());
  constexpr uint32_t kCountedPrefixLen = 13;
  serverStats->rpc.bytesRecd.Add(prefix_.BodyLen() + kCountedPrefixLen);
  if (const int err = AdmitFrame(socket_, ctx_.get())) return Fail(err);

  ctx_->dataLen = prefix_.DataLen();
  ctx_->bufferedData = bytes.subspan(prefix_.msgLen);
  Connection& conn = *socket_.connection();
  conn.channel().FrameArrived(conn, HandOver(ctx_->dataLen - ctx_->bufferedData.size()));
  return true;
}

RpcCallContext::Ptr FrameReader::HandOver(uint32_t dataOnSocket) {
  ReadBudget::Get().FrameEnded(*this);
  dataLeft_ = dataOnSocket;
  if (dataLeft_ == 0) {
    StartNextFrame();
  } else {
    dataOwner_ = ctx_.get();
    dataOwner_->reader = this;
    dataOwner_->state = RpcCallContext::WaitingForDataRead;
    Enter(State::WaitingForDataRead);
  }
  return std::move(ctx_);
}

void FrameReader::UnlinkDataOwner(RpcCallContext::States state) {
  dataOwner_->state = state;
  dataOwner_->reader = nullptr;
  dataOwner_ = nullptr;
  getdataWA_ = nullptr;
}

void FrameReader::StartDataRead(RpcWorkArea* wa) {
  const std::span<const iovec> pieces = wa->data.pieces;
  getdataWA_ = wa;
  dataOwner_->state = RpcCallContext::ReadingData;
  targetLen_ = std::min<size_t>(TotalLength(pieces), dataLeft_);
  target_.Init(pieces.data(), static_cast<int>(pieces.size()), static_cast<int>(targetLen_));
  Enter(State::ReadingData);
  socket_.ReadsOfDataChanged();
  socket_.Schedule();
}

bool FrameReader::ReadData() {
  while (bytesRecd_ < targetLen_) {
    RPC_TRACE(kTraceSteps, "GetData: asking for %u\n", dataLeft_);
    iovec pieces[IOV_MAX];
    int count = 0;
    // Pieces beyond what one read takes wait for the next.
    (void)target_.Map(static_cast<int>(bytesRecd_), static_cast<int>(targetLen_ - bytesRecd_),
                      pieces, IOV_MAX - 1, &count);
    const size_t received = Receive(pieces, count);
    if (received == 0) {
      // A delayed acknowledgement would stall a sender that is waiting for its window.
      if (!socket_.closed()) SetSocketOption(socket_.fd(), IPPROTO_TCP, TCP_QUICKACK, 1);
      return false;
    }
    bytesRecd_ += received;
    dataLeft_ -= received;
  }
  RPC_TRACE_TIMED(kTraceSteps, "GetData: got %zu\n", targetLen_);

  RpcWorkArea* wa = getdataWA_;
  UnlinkDataOwner(RpcCallContext::HaveWholeMsg);
  Enter(State::ConsumeStale);
  wa->callBinding->channel().CallAllCBs(wa, dataLeft_ == 0 ? 0 : EPROTO);
  return true;
}

void FrameReader::DiscardData() {
  UnlinkDataOwner(RpcCallContext::CallFailed);
  Enter(State::ConsumeStale);
  socket_.ReadsOfDataChanged();
  socket_.Schedule();
}

bool FrameReader::ConsumeStale() {
  static uint8_t sink[64 << 10];
  while (dataLeft_ > 0) {
    iovec pieces[2] = {{sink, std::min<size_t>(sizeof sink, dataLeft_)}};
    const size_t received = Receive(pieces, 1);
    if (received == 0) return false;
    dataLeft_ -= received;
  }
  StartNextFrame();
  socket_.ReadsOfDataChanged();
  return true;
}

void FrameReader::Abort(int err) {
  // Before its turn to pass the share goes: each frame whose connection drains in this turn could
  // take that turn afresh while the frames of those that closed before it still held their bytes.
  ctx_.reset();
  ReadBudget::Get().Forget(*this);
  readAhead_ = {};
  DropKeptAhead();
  if (dataOwner_ == nullptr) return;
  RpcWorkArea* wa = getdataWA_;
  UnlinkDataOwner(RpcCallContext::CallFailed);
  if (wa == nullptr) return;
  RPC_PRINT_LIMITED("Getdata: socket closed\n");
  wa->callBinding->channel().CallAllCBs(wa, err);
}

bool FrameReader::ReadOncLength() {
  uint32_t marker;
  if (!Fill(std::span(prefixBytes_).first(sizeof marker))) return false;
  socket_.FrameBegun();
  std::memcpy(&marker, prefixBytes_.data(), sizeof marker);
  oncLen_ = ntohl(marker) & ~kOncLastFragment;
  if (oncLen_ > kMaxOncRecordLen) {
    RPC_PRINT_LIMITED("*****ONC: total Len too long, %u\n", oncLen_);
    return Fail(E2BIG);
  }
  if (oncLen_ < sizeof(OncCallHeader)) {
    RPC_PRINT_LIMITED("*****ONC: total Len too short, %u\n", oncLen_);
    return Fail(ESPIPE);
  }
  Enter(State::HaveONCLen);
  return true;
}

bool FrameReader::BeginOncCall() {
  if (!OpenContext()) return false;
  ctx_->decryptedMsg = ctx_->msg.Reset(std::min<size_t>(oncLen_, RpcCallContext::TmpAreaLen));
  Enter(State::ReadingONCHeader);
  return true;
}

bool FrameReader::ReadOncCall() {
  if (!Fill(ctx_->msg.bytes())) return false;
  const OncCallHeader call = OncCallHeader::Decode(ctx_->decryptedMsg);
  if (RpcTraceLevel() >= kTraceCalls) call.Print("ONC:", oncLen_);
  ctx_->program = call.IsCall() ? LookupProgram(call.program) : nullptr;
  if (ctx_->program == nullptr) {
    static constinit PrintQuota refused("***ONC prog not found or bad call");
    if (refused.Take()) {
      call.Print(call.IsCall() ? "***ONC prog not found," : "***ONC bad call,", oncLen_);
    }
    return Fail(ENOSYS);
  }
  ctx_->dataLen = oncLen_ - ctx_->decryptedMsg.size();
  if (ctx_->dataLen > 0 && !call.IsNfs3Write()) {
    RPC_PRINT_LIMITED("***ONC: no support for >1k packets, except NFSv3 write\n");
    return Fail(E2BIG);
  }

  Connection* conn = socket_.connection();
  if (conn == nullptr) conn = BindingTable::Get().CreateAnon(&socket_, /*isONC=*/true);
  ctx_->procedureId = static_cast<uint16_t>(call.procedure);
  ctx_->hdr.set_request(true);
  ctx_->hdr.set_callid(call.xid);
  conn->channel().FrameArrived(*conn, HandOver(ctx_->dataLen));
  return true;
}

void FrameReader::StartSection(size_t length) {
  sectionLen_ = length;
  const bool grows = ctx_->held.share != ReadBudget::kOwnCalls;
  ctx_->msg.Reset(grows ? std::min(length, RpcCallContext::TmpAreaLen) : length);
  ReadBudget::Get().Update(ctx_.get());
}

bool FrameReader::FillSection() {
  while (bytesRecd_ < sectionLen_) {
    if (bytesRecd_ == ctx_->msg.bytes().size() && !GrowSection()) return false;
    iovec pieces[2] = {PieceOf(ctx_->msg.bytes().subspan(bytesRecd_))};
    const size_t received = Receive(pieces, 1);
    if (received == 0) return false;
    bytesRecd_ += received;
  }
  return true;
}

// By doubling, so that it never holds more than twice what has arrived and the copies cost no more
// than the bytes themselves; past the small part that a connection holding nothing may always read,
// as many times at once as what has arrived already fills, so that a frame whose bytes are there
// costs few reads.
bool FrameReader::GrowSection() {
  size_t size = std::max(2 * ctx_->msg.bytes().size(), size_t{ReadBudget::kSmallFrame});
  const bool small = size <= ReadBudget::kSmallFrame && (!HoldsRequests() || ctx_->held.little);
  if (!small) {
    const size_t arrived = bytesRecd_ + readAhead_.size() + socket_.BytesWaiting();
    while (size < arrived && size < sectionLen_) size *= 2;
  }
  size = std::min(size, sectionLen_);
  waitsToGrow_ = !ReadBudget::Get().TryGrow(*this, ctx_.get(), size - ctx_->msg.heapSize(), small);
  if (waitsToGrow_) return false;
  ctx_->msg.Resize(size);
  return true;
}

bool FrameReader::Fill(std::span<uint8_t> bytes) {
  while (bytesRecd_ < bytes.size()) {
    iovec pieces[2] = {PieceOf(bytes.subspan(bytesRecd_))};
    const size_t received = Receive(pieces, 1);
    if (received == 0) return false;
    bytesRecd_ += received;
  }
  return true;
}

size_t FrameReader::Receive(iovec* pieces, size_t count) {
  if (readAhead_.empty()) {
    const size_t wanted = TotalLength({pieces, count});
    // What is read ahead may have to be kept, which its share must have room for.
    const bool ahead = ReadBudget::Get().MayHold(ReadBudget::ShareOf(socket_), sizeof(KeptAhead));
    pieces[count] = PieceOf(readAheadBuffer);
    const size_t received = socket_.Read({pieces, count + (ahead ? 1 : 0)});
    if (received > wanted) readAhead_ = std::span(readAheadBuffer).first(received - wanted);
    return std::min(received, wanted);
  }
  size_t copied = 0;
  for (size_t i = 0; i < count && !readAhead_.empty(); ++i) {
    const size_t length = std::min(pieces[i].iov_len, readAhead_.size());
    std::memcpy(pieces[i].iov_base, readAhead_.data(), length);
    readAhead_ = readAhead_.subspan(length);
    copied += length;
  }
  if (readAhead_.empty()) DropKeptAhead();
  return copied;
}

void FrameReader::KeepWhatWasReadAhead() {
  if (readAhead_.empty() || kept_ != nullptr) return;
  kept_ = KeptAheadSlab().Alloc();
  keptShare_ = ReadBudget::ShareOf(socket_);
  ReadBudget::Get().HoldBytes(keptShare_, sizeof(KeptAhead));
  std::memcpy(kept_->bytes.data(), readAhead_.data(), readAhead_.size());
  readAhead_ = {kept_->bytes.data(), readAhead_.size()};
}

void FrameReader::DropKeptAhead() {
  if (kept_ == nullptr) return;
  ReadBudget::Get().ReleaseBytes(keptShare_, sizeof(KeptAhead));
  KeptAheadSlab().Free(std::exchange(kept_, nullptr));
}

}  // namespace vesk::fs
