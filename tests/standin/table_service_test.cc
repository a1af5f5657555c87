// A lenient table service would hide the client's mistakes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs/proto/dbserver.pb.h"
#include "standin/blocks.h"
#include "standin/cluster.h"
#include "standin/envelope.h"
#include "standin/frame_client.h"

namespace vesk::standin {
namespace {

using namespace std::string_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Column "q" with the value "abc" at version 5.
const std::string kBlob = "\x84\x01\0q\x90\x05\0\0\0\0\0\0\0\003abc"s;
// The same cell that kBlob encodes, so a test can compare either form.
const Cell kCell{1, "q", 5, "abc"};

TEST(StandinCells, MatchKnownBytesAndRefuseAllElse) {
  EXPECT_EQ(EncodeCells({kCell}), kBlob);
  EXPECT_THAT(ParseCells(1, kBlob).value(), ElementsAre(kCell));
  EXPECT_EQ(Checksum("r" + kBlob), 0x61077761u);

  // The value lengths are the largest that fits one byte, the smallest that needs two and the
  // smallest that needs three. The empty column name, the version -1 and two versions of one
  // column must survive the round trip too.
  const std::vector<Cell> cells = {{1, "", -1, std::string(255, 'x')},
                                   {1, "a", 2, std::string(256, 'y')},
                                   {1, "a", 1, std::string(65536, 'z')}};
  EXPECT_EQ(ParseCells(1, EncodeCells(cells)), cells);

  // Tries every proper prefix of the 17 bytes, lengths 0 to 16. Even the empty one is refused
  // rather than read as no cells.
  for (size_t length = 0; length < kBlob.size(); ++length) {
    EXPECT_EQ(ParseCells(1, kBlob.substr(0, length)), std::nullopt) << length;
  }
  EXPECT_EQ(ParseCells(1, kBlob + "x"), std::nullopt);
  EXPECT_EQ(ParseCells(1, "\x84\x01\0q\x91\x05\0\0\0\0\0\0\0\003\0abc"s), std::nullopt);
}

// Keeps the row descriptions and the payload in step: rows lie back to back in the order they were
// added. Row("b") adds 18 bytes, 1 of key and 17 of blob. Neither order nor content is checked, so
// that a test can build a bad put.
struct Put {
  Put& Row(const std::string& key, const std::string& blob = kBlob) {
    fs::CompressedRow* row = request.add_compressedrows();
    row->set_crc(Checksum(key + blob));
    row->set_payloadlength(static_cast<uint32_t>(key.size() + blob.size()));
    row->set_compressedkeylength(static_cast<uint32_t>(key.size()));
    row->set_isdelete(false);
    row->add_families()->set_id(1);
    row->mutable_families(0)->set_length(static_cast<uint32_t>(blob.size()));
    payload += key + blob;
    return *this;
  }

  fs::PutRequest request;
  std::string payload;
};

class StandinTables : public ::testing::Test {
 protected:
  // The split gives two tablets: keys below "m", and "m" and above.
  StandinTables() { tables_.Make("/t", {.split_keys = {"m"}}); }

  // Takes the request by value, to fill in the tablet and credentials on a copy, so callers can
  // reuse theirs. Each call goes to the master of the tablet's container over a new, authenticated
  // connection.
  template <typename Request>
  Frame Ask(fs::DBProg procedure, const fs::FidMsg& tablet, Request request,
            const std::string& data = "") {
    *request.mutable_tablet() = tablet;
    *request.mutable_creds() = ThisUser();
    FrameServer& master = cluster_.server(cluster_.locations().GetContainer(tablet.cid()).master);
    FrameClient client(master.port(), master.address());
    EXPECT_TRUE(client.Authenticate(cluster_.authority().Issue()));
    return client.Call(fs::DBServerProgramId, procedure, request, data).value();
  }

  fs::FidMsg FirstTablet() { return tables_.TabletOf("/t", "").fid; }

  fs::PutResponse Send(const Put& put) {
    return Ask(fs::PutProc, FirstTablet(), put.request, put.payload).As<fs::PutResponse>();
  }

  Cluster cluster_{{.secure = true}};
  Tables& tables_ = cluster_.tables();
};

TEST_F(StandinTables, StoreOnlyTheRowsTheyAcknowledge) {
  // The rule gives statuses for the first two rows; "c" lies past the list and succeeds. "m"
  // starts the second tablet, so it is out of range here, which is no violation.
  cluster_.On(fs::PutProc).If(About(FirstTablet())).Answer(tables_.RowStatuses({0, EAGAIN}));
  EXPECT_THAT(Send(Put().Row("a").Row("b").Row("c").Row("m")).row_status(),
              ElementsAre(0, EAGAIN, 0, ERANGE));
  EXPECT_THAT(tables_.Keys("/t"), ElementsAre("a", "c"));
  EXPECT_THAT(tables_.Cells("/t", "a"), ElementsAre(kCell));
  EXPECT_EQ(tables_.Applied("/t").size(), 2u);
  EXPECT_THAT(cluster_.violations(), IsEmpty());
}

TEST_F(StandinTables, RefuseAMalformedPutWhole) {
  // Each case starts from a valid put of "b" and breaks one thing. In the "malformed" case Row
  // computes the checksum and lengths from the broken blob, and "c" follows "b", so just the cells
  // themselves are wrong.
  const std::pair<const char*, void (*)(Put&)> cases[] = {
      {"order", [](Put& put) { put.Row("a"); }},
      {"checksum", [](Put& put) { put.payload.back() ^= 1; }},
      {"shorter", [](Put& put) { put.payload.pop_back(); }},
      {"longer", [](Put& put) { put.payload += 'x'; }},
      {"malformed", [](Put& put) { put.Row("c", kBlob.substr(1)); }},
      {"sealed length", [](Put& put) { put.request.mutable_putkey()->set_key(RandomKey()); }},
  };
  for (const auto& [complaint, spoil] : cases) {
    Put put = Put().Row("b");
    spoil(put);
    ASSERT_EQ(Send(put).status(), EINVAL) << complaint;
    EXPECT_THAT(cluster_.violations().back(), HasSubstr(complaint));
  }
  // From here the table wants sealed data, so the put that was valid before is refused for coming
  // in the clear.
  cluster_.files().SetAttr("/t", Layout{.wire_security = true});
  EXPECT_EQ(Send(Put().Row("b")).status(), EINVAL);
  EXPECT_THAT(tables_.Keys("/t"), IsEmpty());
}

TEST_F(StandinTables, DeleteExactlyWhatIsNamed) {
  tables_.AddFamily("/t", "g");
  tables_.Put("/t", "k", {{1, "a", 1}, {1, "a", 2}, {1, "q", 4}, kCell, {1, "q", 6}, {2, "a", 1}});
  // Two rows for one key in one put. Together they remove two of the six cells: column "q" at
  // version 5, but not 4 or 6, and family 1's "a" at version 1, but not family 2's.
  Send(Put().Row("k", "\x84\x01\0q\x94\x05\0\0\0\0\0\0\0"s).Row("k", "\x81\x01\0\0\0\0\0\0\0"s));
  EXPECT_THAT(tables_.Cells("/t", "k"),
              ElementsAre(Cell{1, "a", 2}, Cell{1, "q", 6}, Cell{1, "q", 4}, Cell{2, "a", 1}));
}

TEST_F(StandinTables, ScanOneTabletInBatchesAndForgetAMergedOne) {
  for (const char* key : {"a", "b", "x"}) tables_.Put("/t", key, {kCell});
  fs::ScanRequest request;
  // Smaller than any row, yet one whole row must come back, or a scan could not get on.
  request.set_bufsz(1);
  Frame reply = Ask(fs::ScanProc, FirstTablet(), request);
  EXPECT_EQ(reply.data, "a" + kBlob);
  EXPECT_EQ(reply.As<fs::ScanResponse>().nextkey(), "b");
  EXPECT_TRUE(reply.As<fs::ScanResponse>().schemaversionold());

  cluster_.files().SetAttr("/t", Layout{.wire_security = true});
  request.set_bufsz(1000);
  reply = Ask(fs::ScanProc, FirstTablet(), request);
  const auto response = reply.As<fs::ScanResponse>();
  EXPECT_EQ(Unseal(response.scankey().key(), reply.data), "a" + kBlob + "b" + kBlob);
  // The end of this tablet, not the next stored key, which is "x".
  EXPECT_EQ(response.nextkey(), "m");

  // Looked up before the merge, to ask for the tablet by its old id afterwards.
  const fs::FidMsg second = tables_.TabletOf("/t", "m").fid;
  EXPECT_NE(second.cid(), FirstTablet().cid());
  // The request names no start key, and this tablet begins at "m".
  EXPECT_EQ(Ask(fs::ScanProc, second, request).As<fs::ScanResponse>().status(), ERANGE);
  ASSERT_TRUE(tables_.Merge("/t", "a"));
  EXPECT_EQ(Ask(fs::ScanProc, second, request).As<fs::ScanResponse>().status(), ESTALE);
  EXPECT_FALSE(Ask(fs::ScanProc, FirstTablet(), request).As<fs::ScanResponse>().has_nextkey());
}

TEST_F(StandinTables, AnswerEachKeyOfAGetAlsoWhenFrozen) {
  for (const char* key : {"a", "c", "d"}) tables_.Put("/t", key, {kCell});
  // Room for two values, 34 bytes: "a" and "c" fill it, so "d" is too big. The missing "b" takes
  // no room, and "x" belongs to the other tablet.
  tables_.LimitGetReplies(2 * kBlob.size());
  tables_.Freeze();
  // Acknowledged while frozen, yet the gets below still answer ENOENT for "b".
  EXPECT_THAT(Send(Put().Row("b")).row_status(), ElementsAre(0));

  fs::GetRequest request;
  for (const char* key : {"a", "b", "c", "d", "x"}) request.add_keys()->set_key(key);
  // The second round must give the same answers, so the limit holds for each reply and is not used
  // up.
  for (int round = 0; round < 2; ++round) {
    const Frame reply = Ask(fs::GetProc, FirstTablet(), request);
    const auto response = reply.As<fs::GetResponse>();
    std::vector<int> statuses;
    for (const auto& row : response.rows()) statuses.push_back(row.row_status());
    ASSERT_THAT(statuses, ElementsAre(0, ENOENT, 0, EFBIG, ERANGE));
    EXPECT_EQ(response.rows(2).offset(), kBlob.size());
    EXPECT_EQ(reply.data, kBlob + kBlob);
  }
}

}  // namespace
}  // namespace vesk::standin
