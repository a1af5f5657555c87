// The answer to a read, from a server that gets checksums and envelopes right and lies about all
// else. What is delivered must be what the entries carry, and no page may stay in use.

#include <sys/shm.h>

#include <algorithm>
#include <array>

#include "fs/client/fileclient/cc/core/read_reply.h"
#include "fs/rpc/outgoing_frame.h"
#include "fs/server/common/iov_handler.h"
#include "standin/blocks.h"
#include "standin/envelope.h"
#include "tests/fuzz/fuzzer.h"
#include "tests/support/sample_data.h"

namespace vesk::fuzz {
namespace {

using fs::ReadFileRequest;
using fs::ReadFileResponse;
using fs::ReadResponseBlockInfo;
using standin::kBlockBytes;

enum Route { kPlain, kSealed, kSharedMemory, kRoutes };

constexpr int kSharedPages = 512;
constexpr size_t kMaxCount = 3 * kBlockBytes;

// What the server stores for every block, by codec.
struct Store {
  Store() {
    for (const auto type : {fs::FCT_LZF, fs::FCT_LZ4, fs::FCT_ZLIB}) {
      forms[type] = *standin::CompressBlock(type, block);
    }
  }

  std::string block = test::SampleText(kBlockBytes);
  std::array<std::string, fs::FCT_ZLIB + 1> forms;  // The first is unused, and stands for none.
};

// A reply that starts out honest. The input replaces bytes, and is merged into the messages.
struct Answer {
  Answer(Input& input, const ReadFileRequest& request, Route route) {
    // The reply may fall short of the request, down to nothing; a zero here, as in the seeds,
    // leaves it whole.
    size_t left = request.count() - input.Short() % (request.count() + 1);
    message.set_status(0);
    message.set_count(left);
    message.set_isremote(route != kSharedMemory);
    // Only the first entry begins inside a block. With the offset 10 bytes before a block's end
    // and a count of kBlockBytes + 21, the entries cover 10, kBlockBytes and 11 bytes.
    for (size_t position = request.offset() % kBlockBytes; left > 0; position = 0) {
      const size_t length = std::min(kBlockBytes - position, left);
      AddEntry(input, position, length);
      left -= length;
    }
    // The envelope closes over all entries first, and the input's text lands behind it. The merge
    // comes last, so that it can overwrite any field set above, the sealed length included, or
    // append further entries.
    if (route == kSealed) Seal();
    if (route == kSharedMemory) raw.clear();
    raw += input.Text();
    Merge(input.Text(), &message);
  }

  void AddEntry(Input& input, size_t position, size_t length) {
    static const Store store;
    const size_t type = input.Choice(store.forms.size());
    std::string bytes = input.Text();
    // An empty text keeps the honest bytes. A compressed form holds the whole block, so position
    // and length do not cut it.
    if (bytes.empty()) bytes = type == 0 ? store.block.substr(position, length) : store.forms[type];

    ReadResponseBlockInfo& entry = *message.add_blockinfo();
    entry.set_length(bytes.size());
    // Taken over the final bytes, so that replaced ones still match; only the merge below can
    // spoil it.
    entry.set_crc(standin::Checksum(bytes, position));
    entry.set_iscompressed(type != 0);
    if (type != fs::FCT_LZF) entry.set_compressortype(type);
    Merge(input.Text(), &entry);
    carried += bytes;
    raw += bytes;
  }

  void Seal() {
    message.mutable_datakey()->set_key(std::string(standin::kKeySize, 'k'));
    raw = standin::Seal(message.datakey().key(), raw);
    message.set_encryptedlength(raw.size());
  }

  ReadFileResponse message;
  std::string carried;  // The entries' bytes, back to back.
  std::string raw;
};

// The caller's memory, in two allocations so that the sanitizer sees a step beyond either.
struct Buffers {
  Buffers(size_t size, size_t cut) : head(cut), tail(size - cut) {}

  std::string Text() const {
    return std::string(head.data(), head.size()).append(tail.data(), tail.size());
  }

  std::vector<char> head;
  std::vector<char> tail;
  // Members are initialized in order of declaration, so these two must stay below the vectors
  // whose memory they point to.
  iovec areas[2] = {{head.data(), head.size()}, {tail.data(), tail.size()}};
  fs::IOVHandler handler{areas, 2, static_cast<int>(head.size() + tail.size())};
};

// The transport's part, with its result.
int Receive(std::string& raw, fs::ReadReply& reply) {
  if (raw.empty()) return 0;
  const iovec data = {raw.data(), raw.size()};
  return fs::CopyPieces({&data, 1}, reply.SetupReadIov(raw.size())) ? 0 : EPROTO;
}

// One entry of a reply, with as many of the bytes that it claims as there are.
struct Entry {
  const ReadResponseBlockInfo& info;
  size_t position;
  std::string_view bytes;
};

// Shares out `carried` by the lengths that the entries claim. If 25 bytes meet claims of 10 and
// 30, the entries get 10 and 15, and later ones get nothing; ContentsOf() tells such a shortfall
// by the size. The entries refer to `message` and `carried`, which must outlive them.
std::vector<Entry> EntriesOf(const ReadFileRequest& request, const ReadFileResponse& message,
                             std::string_view carried) {
  std::vector<Entry> entries;
  for (const ReadResponseBlockInfo& info : message.blockinfo()) {
    const size_t position = entries.empty() ? request.offset() % kBlockBytes : 0;
    entries.push_back({info, position, carried.substr(0, info.length())});
    carried.remove_prefix(entries.back().bytes.size());
  }
  return entries;
}

// A local server's part. `segment` is the address of page 0.
void FillSharedPages(uint8_t* segment, const ReadFileRequest& request,
                     const std::vector<Entry>& entries) {
  // Merged entries can outnumber the offered pages; the surplus is left out.
  for (int i = 0; i < std::min<int>(entries.size(), request.shmindex_size()); ++i) {
    // A plain entry lies where its bytes belong in the block, a compressed one at the page's
    // start. The cut at the page's end keeps a long entry out of the next page.
    const size_t start = entries[i].info.iscompressed() ? 0 : entries[i].position;
    const std::string_view bytes = entries[i].bytes.substr(0, kBlockBytes - start);
    std::copy(bytes.begin(), bytes.end(), segment + request.shmindex(i) * kBlockBytes + start);
  }
}

uint8_t* CreateSegment() {
  VESK_ASSERT(fs::shmem.Init(kSharedPages) == 0);
  return static_cast<uint8_t*>(shmat(fs::shmem.GetShmid(), nullptr, 0));
}

// Nothing where the stand-in, which knows only whole blocks, has no opinion.
std::optional<std::string> ContentsOf(const std::vector<Entry>& entries) {
  std::string contents;
  for (const auto& [info, position, bytes] : entries) {
    if (bytes.size() != info.length()) return std::nullopt;
    if (!info.iscompressed()) {
      contents += bytes;
      continue;
    }
    // Zero counts as LZF. Only delivered replies come here, so the assertion demands that
    // Deliver() turns down a codec above the last one.
    const uint32_t type = std::max<uint32_t>(info.compressortype(), fs::FCT_LZF);
    VESK_ASSERT(type <= fs::FCT_ZLIB);
    const auto block = standin::ExpandBlock(static_cast<fs::FileCompressionType>(type), bytes);
    if (!block) return std::nullopt;
    // A block expands whole, so its part before the read's offset is dropped, while its end may
    // run past the count.
    contents += block->substr(position);
  }
  return contents;
}

void CheckDelivery(const ReadFileRequest& request, const Answer& answer, const Buffers& buffers) {
  const ReadFileResponse& message = answer.message;
  // Follows the message's own flag and not the route, since the merge can flip it.
  std::string carried = message.isremote() ? answer.raw : answer.carried;
  if (message.isremote() && message.has_datakey() && !carried.empty()) {
    carried = standin::Unseal(message.datakey().key(), carried).value();
  }
  VESK_ASSERT(message.count() <= request.count());
  if (const auto expected = ContentsOf(EntriesOf(request, message, carried))) {
    VESK_ASSERT(expected->starts_with(buffers.Text().substr(0, message.count())));
  }
}

}  // namespace

std::vector<Seed> Seeds() {
  std::vector<Seed> seeds;
  for (const Route route : {kPlain, kSealed, kSharedMemory}) {
    for (const uint8_t type : {0, 1, 2, 3}) {
      // Offset, count and cut, in the order in which Examine() takes them. The count becomes
      // kBlockBytes + 21, which needs the three entries below.
      const Seed request = Seed().Short(kBlockBytes - 10).Short(kBlockBytes + 20).Short(5);
      const Seed entry = Seed().Byte(type).Text("").Text("");
      const Seed entries = Seed().Then(entry).Then(entry).Then(entry);
      seeds.push_back(Seed().Byte(route).Then(request).Short(0).Then(entries).Text("").Text(""));
    }
  }
  return seeds;
}

void Examine(Input& input) {
  static uint8_t* const segment = CreateSegment();
  const auto route = static_cast<Route>(input.Choice(kRoutes));
  ReadFileRequest request;
  request.set_offset(input.Short());
  // At least 1, as the cut below is taken modulo the count.
  request.set_count(1 + input.Short() % kMaxCount);
  request.set_isremote(route != kSharedMemory);
  Buffers buffers(request.count(), input.Short() % request.count());
  Answer answer(input, request, route);

  fs::ReadReply reply;
  reply.Expect(&request, {&buffers.handler, 0});
  if (route == kSharedMemory) {
    // The request names the pages only after this call, so they cannot be filled earlier.
    VESK_ASSERT(reply.OfferSharedPages(&request));
    FillSharedPages(segment, request, EntriesOf(request, answer.message, answer.carried));
  }
  reply.message() = answer.message;
  // A refusal at any of these steps is a valid outcome; only what was delivered is compared.
  if (reply.Unseal(Receive(answer.raw, reply)) == 0 && answer.message.status() == 0 &&
      reply.Deliver() == fs::ReadReply::Outcome::kDelivered) {
    CheckDelivery(request, answer, buffers);
  }
  // Refused or delivered, the reply gives its pages back before the count is checked.
  reply.ReleasePages();
  VESK_ASSERT(fs::shmem.PagesInUse() == 0 && fs::RegularPagesInUse() == 0);
}

}  // namespace vesk::fuzz
