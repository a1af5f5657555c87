/*
 * Turns a Frame into wire bytes and reads one back in two stages: FrameHead::Read() takes the
 * prefix, ticket, header and message off the socket, and Open() checks them and, if they are
 * sealed, unseals them with a key. The raw data stays in the socket, so a caller must read
 * `data_length` bytes before it can read the next head. ReplyFrame() and RequestFrame() build
 * headers for the two directions, with no key set.
 */
#include "standin/frame.h"

#include "standin/envelope.h"
#include "standin/socket.h"

namespace vesk::standin {
namespace {

constexpr size_t kTotalLengthSize = 4;
constexpr size_t kMaxTotalLength = (32 << 20) + 73;
constexpr size_t kMinHeaderLength = 10;
constexpr size_t kMaxHeaderLength = 150;
constexpr char kEncryptedFlag = 1;
constexpr uint32_t kEpoch = 7;

// Both forms of the prefix end alike: header length, message length and the two check bytes.
constexpr size_t kTailSize = 7;

void AppendBigEndian(std::string& bytes, size_t value, int width) {
  for (int i = width - 1; i >= 0; --i) bytes += static_cast<char>(value >> 8 * i);
}

void AppendLittleEndian(std::string& bytes, size_t value, int width) {
  for (int i = 0; i < width; ++i) bytes += static_cast<char>(value >> 8 * i);
}

size_t BigEndian(std::string_view bytes) {
  size_t value = 0;
  // Bytes must be taken as unsigned: as a signed char, a byte such as 0x80 would be sign-extended
  // and spoil the higher bytes.
  for (uint8_t byte : bytes) value = value << 8 | byte;
  return value;
}

size_t LittleEndian(std::string_view bytes) {
  return BigEndian(std::string(bytes.rbegin(), bytes.rend()));
}

// XORs the section's bytes, so 0x12 0x34 gives 0x26 and an empty section gives 0. For a sealed
// section the result is 0, whatever it holds.
char CheckByte(std::string_view section, bool encrypted) {
  char sum = 0;
  if (!encrypted) {
    for (char byte : section) sum ^= byte;
  }
  return sum;
}

}  // namespace

std::string Frame::EncodeHead(size_t data_length) const {
  const bool encrypted = !key.empty();
  const auto section = [&](const std::string& text) { return encrypted ? Seal(key, text) : text; };
  const std::string header_section = section(header.SerializePartialAsString());
  const std::string message_section = section(message);
  const std::string sections = (secure_prefix ? ticket : "") + header_section + message_section;
  const size_t prefix_size = secure_prefix ? kSecurePrefixSize : kPlainPrefixSize;

  std::string prefix;
  // The announced total leaves out its own four bytes. For a plain frame with a 20-byte header, a
  // 5-byte message and 100 bytes of data it is 11 - 4 + 25 + 100 = 132.
  AppendBigEndian(prefix, prefix_size - kTotalLengthSize + sections.size() + data_length, 4);
  if (secure_prefix) {
    prefix += encrypted ? kEncryptedFlag : '\0';
    AppendLittleEndian(prefix, ticket.size(), 3);
  }
  AppendBigEndian(prefix, header_section.size(), 2);
  AppendLittleEndian(prefix, message_section.size(), 3);
  prefix += CheckByte(header_section, encrypted);
  prefix += CheckByte(message_section, encrypted);
  return prefix + sections;
}

std::optional<FrameHead> FrameHead::Read(Socket& socket, bool secure_prefix) {
  FrameHead head;
  // An all-zero prefix must be dropped here, as its header length of 0 would make it count as
  // malformed below.
  do {
    if (!socket.Read(&head.prefix, secure_prefix ? kSecurePrefixSize : kPlainPrefixSize)) {
      return std::nullopt;
    }
  } while (head.prefix.find_first_not_of('\0') == std::string::npos);

  const std::string_view prefix = head.prefix;
  const std::string_view tail = prefix.substr(prefix.size() - kTailSize);
  const size_t total_length = BigEndian(prefix.substr(0, kTotalLengthSize));
  const char flags = secure_prefix ? prefix[4] : '\0';
  const size_t ticket_length = secure_prefix ? LittleEndian(prefix.substr(5, 2)) : 0;
  const size_t header_length = BigEndian(tail.substr(0, 2));
  const size_t message_length = LittleEndian(tail.substr(2, 3));
  const size_t head_length =
      prefix.size() - kTotalLengthSize + ticket_length + header_length + message_length;

  head.encrypted = flags == kEncryptedFlag;
  // Rules out lengths that would make the subtraction below wrap around, and does so before
  // anything of an announced size is read.
  head.well_formed = total_length <= kMaxTotalLength && head_length <= total_length &&
                     header_length >= kMinHeaderLength && header_length <= kMaxHeaderLength &&
                     (flags == 0 || head.encrypted);
  if (!head.well_formed) return head;

  head.data_length = total_length - head_length;
  if (!socket.Read(&head.ticket, ticket_length) || !socket.Read(&head.header, header_length) ||
      !socket.Read(&head.message, message_length)) {
    return std::nullopt;
  }
  return head;
}

// May be called again with another key after a failure: `frame->header` may then hold leftovers,
// but the next parse replaces them, and the other fields are set only on success.
bool FrameHead::Open(std::string_view key, Frame* frame) const {
  const std::string check_bytes = {CheckByte(header, encrypted), CheckByte(message, encrypted)};
  if (!well_formed || !prefix.ends_with(check_bytes)) return false;

  const std::optional<std::string> clear_header = encrypted ? Unseal(key, header) : header;
  // The partial parse accepts a header that lacks required fields, so IsInitialized() has to catch
  // that.
  if (!clear_header || !frame->header.ParsePartialFromString(*clear_header) ||
      !frame->header.IsInitialized() || frame->header.version() != 1) {
    return false;
  }
  std::optional<std::string> clear_message = encrypted ? Unseal(key, message) : message;
  if (!clear_message) return false;

  frame->secure_prefix = prefix.size() == kSecurePrefixSize;
  frame->key = encrypted ? key : "";
  frame->ticket = ticket;
  frame->message = std::move(*clear_message);
  return true;
}

Frame ReplyFrame(const Frame& request) {
  Frame reply;
  reply.secure_prefix = request.secure_prefix;
  reply.header.set_version(1);
  reply.header.set_epoch(request.header.epoch());
  reply.header.set_program_proc(request.header.program_proc());
  reply.header.set_sequence(request.header.sequence());
  reply.header.set_callid(request.header.callid());
  reply.header.set_connid(request.header.connid());
  reply.header.set_request(false);
  // Set only when true, so that the field stays absent from other replies.
  if (request.header.donottimeout()) reply.header.set_donottimeout(true);
  return reply;
}

Frame RequestFrame(int program, int procedure, uint32_t connection_id, uint32_t call) {
  Frame request;
  request.header.set_version(1);
  request.header.set_epoch(kEpoch);
  request.header.set_program_proc(ProgramProc(program, procedure));
  request.header.set_sequence(call);
  request.header.set_callid(call);
  request.header.set_request(true);
  request.header.set_connid(connection_id);
  return request;
}

}  // namespace vesk::standin
