// Chunk fid maps, reads and writes.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "standin/envelope.h"
#include "standin/file_service.h"
#include "standin/shared_segments.h"
#include "standin/test_program.h"

namespace vesk::standin {
namespace {

// A request may cover more bytes than it carries, since blocks can come compressed: 512 KiB is 64
// aligned blocks, which may then average at most 2 KiB each.
constexpr uint64_t kMaxWriteCount = 512 << 10;
constexpr uint64_t kMaxCarriedBytes = 128 << 10;
constexpr int kBadChecksum = EBADE;

// The part of a range that lies in one block.
struct Piece {
  uint64_t within() const { return offset % kBlockBytes; }

  uint64_t offset;
  uint64_t length;
};

// An offset of 8000 and a count of 9000 give lengths of 192, 8192 and 616. Only the first and the
// last piece can be partial, and a count of 0 gives none.
std::vector<Piece> CutIntoPieces(uint64_t offset, uint64_t count) {
  std::vector<Piece> pieces;
  for (const uint64_t end = offset + count; offset < end; offset += pieces.back().length) {
    pieces.push_back({offset, std::min(kBlockBytes - offset % kBlockBytes, end - offset)});
  }
  return pieces;
}

// Both numbers of the LZF codec rank the same.
uint32_t Rank(uint32_t compressor) { return std::max<uint32_t>(compressor, fs::FCT_LZF); }

// `offset` counts from the start of `node`, which may be a filelet with one chunk of the file, so
// the type is asked of File().
int CheckRange(const Node& node, uint64_t offset, uint64_t count) {
  if (node.Is(fs::FTDirectory)) return EISDIR;
  return node.File().Is(fs::FTRegular) && node.Covers(offset, count) ? 0 : EINVAL;
}

int GetFidMap(const Visit& visit, const fs::GetFidMapRequest& request,
              fs::GetFidMapResponse& response) {
  Node* file;
  if (int status = visit.Open(request.primaryfid(), Access::kRead, kAnyone, &file)) return status;
  if (!file->Is(fs::FTRegular)) return EINVAL;
  const uint64_t size = file->attr.size();
  const uint64_t chunk_size = file->attr.chunksize();
  // A file of up to kPrimaryBytes has no chunks by its size. Above that the count rounds up: 600
  // MiB in chunks of 256 MiB gives 3, and 512 MiB gives 2.
  uint64_t chunks = chunk_size != 0 && size > kPrimaryBytes ? (size - 1) / chunk_size + 1 : 0;
  // A filelet may lie beyond what the size calls for; the highest index then decides.
  if (!file->filelets.empty()) chunks = std::max(chunks, file->filelets.rbegin()->first + 1);

  const uint64_t end = request.chunkindex() + request.nchunks();
  for (uint64_t chunk = request.chunkindex(); chunk < end; ++chunk) {
    if (chunk >= chunks && !visit.switches.pad_fid_maps) break;
    fs::FidMsg* fid = response.add_fid();
    // A container of 0 marks a hole, and stays where the chunk has no filelet.
    fid->set_cid(0);
    if (file->filelets.contains(chunk)) *fid = file->filelets[chunk]->fid;
  }
  response.set_eof(end >= chunks);
  return 0;
}

int AllocateFid(const Visit& visit, const fs::AllocateFidRequest& request,
                fs::AllocateFidResponse& response) {
  Node* file;
  if (int status = visit.Open(request.primaryfid(), Access::kUpdate, kMayWrite, &file)) {
    return status;
  }
  if (!file->Is(fs::FTRegular) || file->attr.chunksize() == 0) return EINVAL;
  *response.mutable_fid() = visit.tree.Filelet(*file, request.chunkindex()).fid;
  visit.tree.locations().Describe(response.fid().cid(), response.mutable_cinfo());
  return 0;
}

// The advice has no effect beyond the checks of the fid and the range.
int Advise(const Visit& visit, const fs::AdviseFileRequest& request, fs::AdviseFileResponse&) {
  Node* node;
  if (int status = visit.Open(request.fid(), Access::kRead, kAnyone, &node)) return status;
  return CheckRange(*node, request.offset(), request.count());
}

// What every file holds while writes are discarded: one block over and over, with its checksums
// worked out beforehand.
class PreparedBlocks {
 public:
  static const PreparedBlocks& Get() {
    // Never destroyed, because replies send views of it that must stay valid as long as a server
    // runs.
    static const auto& blocks = *new PreparedBlocks;
    return blocks;
  }

  // sums_[i] covers the first i bytes, so the XOR of two entries cancels what they share. For 192
  // bytes at 8000 that is sums_[8000] ^ sums_[8192], the same as Checksum gives from position
  // 8000.
  uint32_t ChecksumOf(const Piece& piece) const {
    return sums_[piece.within()] ^ sums_[piece.within() + piece.length];
  }

  // Lies in `spill` when it is longer than what was prepared.
  std::string_view Range(uint64_t offset, uint64_t count, std::string& spill) const {
    const uint64_t start = offset % kBlockBytes;
    // Up to a mebibyte fits from any start: 129 blocks hold 1056768 bytes, and 8191 + 1048576 is
    // one less.
    if (start + count <= bytes_.size()) return std::string_view(bytes_).substr(start, count);
    for (const Piece& piece : CutIntoPieces(offset, count)) {
      spill.append(bytes_, piece.within(), piece.length);
    }
    return spill;
  }

 private:
  static constexpr int kBlocks = 129;  // a mebibyte from any offset

  PreparedBlocks() {
    const std::string block = Pattern(kBlockBytes);
    for (int i = 0; i < kBlocks; ++i) bytes_ += block;
    // Each byte is summed at its own place in the block and extends the entry before, which makes
    // 8193 entries, the last for the whole block.
    for (size_t i = 0; i < kBlockBytes; ++i) {
      sums_.push_back(sums_.back() ^ Checksum(block.substr(i, 1), i));
    }
  }

  std::string bytes_;
  std::vector<uint32_t> sums_ = {0};  // of the block's first i bytes
};

// Serves one read. Only the gathering happens under the tree's lock.
class Reader {
 public:
  Reader(Cluster& cluster, const Call& call, const fs::ReadFileRequest& request,
         fs::ReadFileResponse& response)
      : cluster_(cluster), call_(call), request_(request), response_(response) {}

  // Gather fills the response and payload_, and the rest chooses how the bytes travel: into the
  // client's shared pages, sealed under a fresh key, as a view of the prepared blocks, or as a
  // string handed over.
  int Run(SharedSegments& segments, Reply& reply) {
    if (int status = Gather()) return status;
    response_.set_isremote(request_.isremote() || cluster_.switches().answer_local_reads_remotely);
    if (!response_.isremote()) {
      return CopyToPages(*segments.Attach(call_.connection, request_.shmsegid()));
    }
    if (seal_ && !payload_.empty()) {
      response_.mutable_datakey()->set_key(RandomKey());
      reply.data = Seal(response_.datakey().key(), payload_);
      response_.set_encryptedlength(static_cast<uint32_t>(reply.data.size()));
    } else if (gathered_.empty()) {
      // With gathered_ empty, payload_ views the prepared blocks or nothing at all, so no copy is
      // needed.
      reply.prepared_data = payload_;
    } else {
      reply.data = std::move(gathered_);
    }
    return 0;
  }

 private:
  // Finds the node by fid, or by name in a directory. The second way needs search permission on
  // the directory, then read permission on the child itself.
  int Open(Node** node) const {
    Tree& tree = cluster_.tree();
    const fs::CredentialsMsg& user = request_.creds();
    if (request_.has_fid()) {
      return tree.Open(call_.server, request_.fid(), Access::kRead, user, kMayRead, node);
    }
    if (int status =
            tree.Open(call_.server, request_.dirfid(), Access::kRead, user, kMaySearch, node)) {
      return status;
    }
    if (!(*node)->Is(fs::FTDirectory)) return ENOTDIR;
    *node = (*node)->Child(request_.filepath());
    if (*node == nullptr) return ENOENT;
    return (*node)->Permits(user, kMayRead) ? 0 : EACCES;
  }

  int Gather() {
    std::lock_guard lock(cluster_.tree().mutex());
    Node* node;
    if (int status = Open(&node)) return status;
    if (int status = CheckRange(*node, request_.offset(), request_.count())) return status;
    if (request_.needrespattrs()) {
      *response_.mutable_attr() = node->Attributes();
      *response_.mutable_child() = node->fid;
    }
    const fs::AttrMsg& file = node->File().attr;
    seal_ = cluster_.secure() && file.wiresecurityenabled();
    // The min keeps the subtraction from wrapping when the read starts beyond the end. In a file
    // of 10000 bytes, a read of 4096 at 8192 has 1808 left, so it gets that count and eof.
    const uint64_t left =
        file.size() - std::min(file.size(), node->StartInFile() + request_.offset());
    response_.set_count(static_cast<uint32_t>(std::min<uint64_t>(left, request_.count())));
    response_.set_eof(left <= request_.count());

    // Cut from the shortened count, so that no entry reaches beyond the end of the file.
    const std::vector<Piece> pieces = CutIntoPieces(request_.offset(), response_.count());
    if (cluster_.switches().discard_writes) {
      const PreparedBlocks& prepared = PreparedBlocks::Get();
      for (const Piece& piece : pieces) AddEntry(piece.length, prepared.ChecksumOf(piece));
      payload_ = prepared.Range(request_.offset(), response_.count(), gathered_);
    } else {
      for (const Piece& piece : pieces) AddStored(*node, piece);
      // Set after the last append, since appending may move the string's bytes.
      payload_ = gathered_;
    }
    return 0;
  }

  // Adds one entry and its bytes. A block missing from the map is read as a default Block. The
  // stored compressed form goes out as it is when the request admits its codec and the piece is a
  // whole block, or a part with the switch on; otherwise the plain bytes do.
  void AddStored(const Node& node, const Piece& piece) {
    const auto found = node.blocks.find(piece.offset / kBlockBytes);
    const Block hole;
    const Block& block = found != node.blocks.end() ? found->second : hole;
    const bool compressed =
        block.compression != fs::FCT_OFF &&
        Rank(block.compression) <= Rank(request_.maxcompressortype()) &&
        (piece.length == kBlockBytes || cluster_.switches().compress_partial_blocks);
    const std::string bytes =
        compressed ? block.compressed : block.plain.substr(piece.within(), piece.length);
    fs::ReadResponseBlockInfo& entry = AddEntry(bytes.size(), Checksum(bytes, piece.within()));
    entry.set_iscompressed(compressed);
    if (compressed) entry.set_compressortype(block.compression);
    gathered_ += bytes;
  }

  fs::ReadResponseBlockInfo& AddEntry(uint64_t length, uint32_t checksum) {
    fs::ReadResponseBlockInfo& entry = *response_.add_blockinfo();
    entry.set_length(static_cast<uint32_t>(length));
    entry.set_crc(checksum);
    return entry;
  }

  int CopyToPages(const Segment& segment) const {
    // Each block of the range asked for needs a page index, even if the file ends sooner and
    // leaves fewer entries.
    const std::vector<Piece> pieces = CutIntoPieces(request_.offset(), request_.count());
    if (!request_.has_shmsegid() || request_.shmindex_size() != std::ssize(pieces)) return EINVAL;
    const char* next = payload_.data();
    for (int i = 0; i < response_.blockinfo_size(); ++i) {
      const fs::ReadResponseBlockInfo& entry = response_.blockinfo(i);
      char* page = segment.At(request_.shmindex(i) * kBlockBytes, kBlockBytes);
      if (page == nullptr) return EINVAL;
      // Plain bytes take the place in the page that they have in their block, such as 8000 for a
      // read from there, while compressed ones start the page.
      std::memcpy(page + (entry.iscompressed() ? 0 : pieces[i].within()), next, entry.length());
      next += entry.length();
    }
    return 0;
  }

  Cluster& cluster_;
  const Call& call_;
  const fs::ReadFileRequest& request_;
  fs::ReadFileResponse& response_;
  bool seal_ = false;
  std::string gathered_;
  std::string_view payload_;  // the entries' bytes back to back: gathered or prepared
};

// Serves one write. It stores nothing before all of the request has proved sound.
class Writer {
 public:
  Writer(Cluster& cluster, const Call& call, const fs::WriteFileRequest& request)
      : cluster_(cluster), call_(call), request_(request) {}

  // Later steps rely on the entry lengths and pieces that CheckShape has matched, and just the
  // last step takes the tree's lock. Discarded writes skip decoding, so decoded_ stays empty and
  // Store only moves the size.
  int Run(SharedSegments& segments, fs::WriteFileResponse& response) {
    if (int status = CheckShape()) return status;
    if (int status = request_.isremote()
                         ? TakeRawData()
                         : TakeExtents(*segments.Attach(call_.connection, request_.shmsegid()))) {
      return status;
    }
    if (int status = discard_ ? 0 : Decode()) return status;
    return Store(response);
  }

 private:
  int CheckShape() {
    const uint32_t newest = call_.procedure() == fs::FileWriteProc ? fs::FCT_LZF : fs::FCT_ZLIB;
    // The count is checked before the range is cut, so that a huge one cannot build a huge list.
    // The older procedure admits types up to FCT_LZF, the newer up to FCT_ZLIB.
    if (request_.compressortype() > newest || request_.count() > kMaxWriteCount) return EINVAL;
    pieces_ = CutIntoPieces(request_.offset(), request_.count());
    if (request_.blockinfo_size() != std::ssize(pieces_)) return EINVAL;
    for (int i = 0; i < request_.blockinfo_size(); ++i) {
      const fs::WriteRequestBlockInfo& entry = request_.blockinfo(i);
      // A compressed entry must stand for a whole block and be shorter than it; a plain one is
      // exactly as long as its piece.
      const bool fits = entry.iscompressed()
                            ? pieces_[i].length == kBlockBytes && entry.length() < kBlockBytes
                            : pieces_[i].length == entry.length();
      if (!fits) return EINVAL;
      carried_ += entry.length();
    }
    return carried_ <= kMaxCarriedBytes ? 0 : EINVAL;
  }

  int TakeRawData() {
    payload_ = call_.data;
    if (request_.has_datakey()) {
      std::optional<std::string> opened = Unseal(request_.datakey().key(), call_.data);
      if (!opened || request_.encryptedlength() != call_.data.size()) return EINVAL;
      payload_ = gathered_ = std::move(*opened);
    }
    // Decode cuts payload_ by the entries' lengths and relies on this match to come out even.
    return payload_.size() == carried_ ? 0 : EINVAL;
  }

  int TakeExtents(const Segment& segment) {
    if (call_.data_length != 0 || !request_.has_shmsegid()) return EINVAL;
    // Also what is discarded is copied once, as the bytes of a remote write are from the socket.
    thread_local std::string taken;
    // The next local write on this thread reuses the buffer, so payload_ may view it just until
    // this request is done.
    taken.clear();
    for (const fs::WriteRequestBlockInfo& entry : request_.blockinfo()) {
      uint64_t length = 0;
      for (const fs::ShmIovec& extent : entry.shmiov()) {
        const char* bytes = segment.At(extent.base(), extent.len());
        if (bytes == nullptr) return EINVAL;
        taken.append(bytes, extent.len());
        length += extent.len();
      }
      // A compressed entry may come in two extents and a plain one in one, and their lengths must
      // add up to the entry's.
      const int most_extents = entry.iscompressed() ? 2 : 1;
      if (length != entry.length() || entry.shmiov_size() > most_extents) return EINVAL;
    }
    payload_ = taken;
    return 0;
  }

  int Decode() {
    const auto compression = static_cast<fs::FileCompressionType>(request_.compressortype());
    for (int i = 0; i < request_.blockinfo_size(); ++i) {
      const fs::WriteRequestBlockInfo& entry = request_.blockinfo(i);
      std::string bytes(payload_.substr(0, entry.length()));
      payload_.remove_prefix(entry.length());
      // The sum is of the bytes as carried, so a compressed entry is checked before it is
      // expanded.
      if (Checksum(bytes, pieces_[i].within()) != entry.crc()) return kBadChecksum;
      if (!entry.iscompressed()) {
        decoded_.push_back({.plain = std::move(bytes)});
      } else if (std::optional<std::string> plain = ExpandBlock(compression, bytes)) {
        // Both forms are kept, so that a read can send the compressed one unchanged. The type here
        // is not FCT_OFF, for which ExpandBlock gives nothing, and Store tells the two kinds apart
        // by that.
        decoded_.push_back({std::move(*plain), compression, std::move(bytes)});
      } else {
        return EINVAL;
      }
    }
    return 0;
  }

  int Store(fs::WriteFileResponse& response) {
    Tree& tree = cluster_.tree();
    std::lock_guard lock(tree.mutex());
    Node* node;
    if (int status = tree.Open(call_.server, request_.fid(), Access::kUpdate, request_.creds(),
                               kMayWrite, &node)) {
      return status;
    }
    if (int status = CheckRange(*node, request_.offset(), request_.count())) return status;
    const bool must_be_sealed = cluster_.secure() && node->File().attr.wiresecurityenabled();
    // A write through shared memory needs no key, as its bytes do not travel on the connection.
    if (must_be_sealed && request_.isremote() && !request_.has_datakey()) return EACCES;

    for (size_t i = 0; i < decoded_.size(); ++i) {
      // A plain piece may be just part of a block, so it goes through StorePlain. A compressed one
      // is a whole block, as CheckShape made sure, and replaces what was there.
      if (decoded_[i].compression == fs::FCT_OFF) {
        node->StorePlain(pieces_[i].offset, decoded_[i].plain);
      } else {
        node->blocks[pieces_[i].offset / kBlockBytes] = std::move(decoded_[i]);
      }
    }
    // A write of nothing leaves the size alone, even at an offset beyond the end.
    if (request_.count() > 0) node->NoteWrittenUpTo(request_.offset() + request_.count());
    response.set_count(request_.count());
    // Taken after the size has moved, so that the client sees what its write left.
    if (request_.needrespattrs()) *response.mutable_postopattr() = node->Attributes();
    return 0;
  }

  Cluster& cluster_;
  const Call& call_;
  const fs::WriteFileRequest& request_;
  const bool discard_ = cluster_.switches().discard_writes;
  std::vector<Piece> pieces_;
  uint64_t carried_ = 0;
  std::string gathered_;
  std::string_view payload_;    // the entries' bytes back to back
  std::vector<Block> decoded_;  // one for each piece, of which a plain one holds just the piece
};

}  // namespace

void ServeFileData(FrameServer& server, Cluster& cluster) {
  server.Serve(fs::GetFidMapProc, Locked(cluster, GetFidMap));
  server.Serve(fs::AllocateFidProc, Locked(cluster, AllocateFid));
  server.Serve(fs::AdviseFileProc, Locked(cluster, Advise));

  // Each server has its own segments, as connection numbers are unique just within one server. The
  // three lambdas share ownership, and a disconnect makes the segments forget that connection.
  const auto segments = std::make_shared<SharedSegments>();
  server.OnDisconnect([segments](int connection) { segments->Forget(connection); });
  const auto read = [&cluster, segments](const Call& call, const fs::ReadFileRequest& request,
                                         fs::ReadFileResponse& response, Reply& reply) {
    return Reader(cluster, call, request, response).Run(*segments, reply);
  };
  const auto write = [&cluster, segments](const Call& call, const fs::WriteFileRequest& request,
                                          fs::WriteFileResponse& response, Reply&) {
    return Writer(cluster, call, request).Run(*segments, response);
  };
  server.Serve(Reads(), TypedHandler<fs::ReadFileRequest, fs::ReadFileResponse>(read));
  server.Serve(Writes(), TypedHandler<fs::WriteFileRequest, fs::WriteFileResponse>(write));
}

}  // namespace vesk::standin
