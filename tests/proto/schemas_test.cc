// Both ends of every other test share the generated messages, so a wrong field number or default
// would cancel out there. Here they meet literal bytes and values.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "fs/proto/clustermetrics.pb.h"
#include "fs/proto/common.pb.h"
#include "fs/proto/dbfilters.pb.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/proto/metrics.pb.h"
#include "fs/proto/replicationserver.pb.h"
#include "fs/proto/vize.pb.h"
#include "fs/rpc/rpcheader.pb.h"

namespace vesk::fs {
namespace {

// The encoding, in hexadecimal, of a message that `fill` has set up.
template <typename Message>
std::string Encode(void (*fill)(Message&)) {
  // The message starts with nothing set, so the bytes hold only what `fill` has set and not any
  // default.
  Message message;
  fill(message);
  std::string hex;
  // The partial form serializes a message although required fields are unset, so a case may set
  // just the fields it is about. The byte is unsigned because a plain char from 80 up may be
  // negative and would print as FFFFFF80.
  for (unsigned char byte : message.SerializePartialAsString()) {
    // Exactly a space, two digits and the terminating zero.
    char digits[4];
    std::snprintf(digits, sizeof digits, hex.empty() ? "%02X" : " %02X", byte);
    hex += digits;
  }
  return hex;
}

// Each row pairs bytes written out by hand with what the generated class makes of the same fields.
// A tag is the field number times eight plus the wire type, so changing a number, a type or the
// packing of a field in a schema breaks its row.
TEST(Schemas, MessagesEncodeAsPeersExpect) {
  const struct {
    const char* expected;
    std::string actual;
  } cases[] = {
      {"15 01 00 00 00 1D 7A 00 1C 00 20 02 28 03 30 01", Encode<RpcHeader>([](auto& m) {
         m.set_epoch(1);
         // The program sits above the low 16 bits, the procedure in them. Tag 1D is field 3 as a
         // fixed 32-bit number, and 7A 00 1C 00 reads as 0x001C007A: program 28, procedure 122.
         m.set_program_proc(FileServerProgramId << 16 | int{FileReadMCProc});
         m.set_sequence(2);
         m.set_callid(3);
         m.set_request(true);
       })},
      {"08 00 10 00 18 00", Encode<FidMsg>([](auto& m) {
         // A field that was set to zero is still written, unlike one that was never set: three
         // tags, each followed by 00.
         m.set_cid(0);
         m.set_cinum(0);
         m.set_uniq(0);
       })},
      {"08 FF FF FF FF FF FF FF FF FF 01",
       Encode<ContainerIdentity>([](auto& m) { m.set_cid(-1); })},
      {"20 05", Encode<Server>([](auto& m) { m.set_state(Server::VALID); })},
      {"38 05", Encode<IPAddress>([](auto& m) { m.set_state(IPAddress::VALID); })},
      {"90 05 01", Encode<vize::AlarmMetrics>([](auto& m) { m.set_numaequotaexceededalarms(1); })},
      {"08 02 12 04 08 07 08 09", Encode<vize::FileServerCommand>([](auto& m) {
         m.set_work(vize::FileServerCommand::CONTAINER_DELETE);
         // Tag 12 opens the nested message, 04 is its length, and tag 08 comes again before each
         // of the ids 7 and 9.
         m.mutable_containerdeleteid()->add_containerids(7);
         m.mutable_containerdeleteid()->add_containerids(9);
       })},
      {"0A 01 61 10 00", Encode<vize::ClusterTopologyResponse>([](auto& m) {
         // Set first but written last, since fields leave in the order of their numbers: node is
         // field 1 and status field 2.
         m.set_status(0);
         m.add_node("a");
       })},
      {"10 00 18 01 28 80 80 01 30 80 80 40 40 01", Encode<ReaddirRequest>([](auto& m) {
         m.set_cookie(0);
         m.set_needrespattrschild(true);
         // As a varint, seven bits to a byte from the lowest up: 80 80 01 is 1 << 14, or 16384.
         m.set_dircount(16384);
         m.set_bytecount(1048576);
         m.set_showhidden(true);
       })},
      {"08 00 10 80 40", Encode<ShmIovec>([](auto& m) {
         m.set_base(0);
         m.set_len(8192);
       })},
      {"10 04", Encode<AdviseFileRequest>([](auto& m) { m.set_type(ADVISE_FILE_DONTNEED); })},
      {"0D 00 00 00 3F", Encode<RandomRowFilterProto>([](auto& m) { m.set_chance(0.5); })},
      {"F0 01 01",
       Encode<ReplicationOpResponse>([](auto& m) { m.set_failurecause(UPSTREAM_MISMATCH); })},
      {"19 00 00 00 00 00 00 49 40",
       Encode<clustermetrics::TaskAttemptMetric>([](auto& m) { m.set_progresspercent(50); })},

      // Packed lists: one tag and a length, where the others repeat the tag.
      {"12 03 01 AC 02", Encode<vize::DbNodeStats>([](auto& m) {
         // Tag 12, then length 3 for both numbers: 01 is 1, and AC 02 is 0x2C + (2 << 7) = 300.
         m.add_putscount(1);
         m.add_putscount(300);
       })},
      {"0A 02 AC 02", Encode<TimestampsFilterProto>([](auto& m) { m.add_timestamps(300); })},
      {"12 02 AC 02", Encode<PutResponse>([](auto& m) { m.add_row_status(300); })},
      {"2A 02 AC 02", Encode<IncrementRequest>([](auto& m) { m.add_amount(300); })},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

// These constants exist as defaults in the schema, so the getters of a message in which nothing
// was set return them.
TEST(Schemas, ClusterConstantsAreReadFromAnEmptyMessage) {
  const VeskClusterDefaults defaults;
  EXPECT_EQ(defaults.clusterrootname(), "vesk.cluster.root");
  EXPECT_EQ(defaults.clustername(), "vesk.default.cluster");
  EXPECT_EQ(defaults.rwcontainermax(), 256'000'000u);
  EXPECT_EQ(defaults.snapcontainermin(), 256'000'048u);
  EXPECT_EQ(defaults.mirrortimeskewtolerancesec(), 3600u);
  // The value has an "e" that the getter's name lacks; it is the value that is compared.
  EXPECT_EQ(VolLinkAttributeTypeNames().writablename(), "writeable");
}

// An unset field is not sent, and the receiver's getter fills in the default of its own schema. A
// changed default would thus change what the same bytes mean to one end only.
TEST(Schemas, AbsentFieldsMeanWhatPeersAssume) {
  EXPECT_EQ(RpcHeader().version(), 1u);
  // A default that is not the zero of its type: VALID is encoded as 05 above.
  EXPECT_EQ(Server().state(), Server::VALID);
  EXPECT_EQ(IPAddress().state(), IPAddress::VALID);
  EXPECT_TRUE(SetattrMsg().setserverctime());
  EXPECT_TRUE(SetattrMsg().cancompress());
  EXPECT_TRUE(vize::SnapshotInfo().snapshotinprogress());
  EXPECT_EQ(vize::ContainerLookupRequest().maxcontainers(), 100);
  EXPECT_EQ(PathWalkPlusResponse().pstatus(), WalkDone);
  EXPECT_EQ(WriteFileRequest().writetype(), Unstable);
  EXPECT_TRUE(SnapVolumeV2Request().matchfeaturelist());
  EXPECT_EQ(DeleteAsyncEntry().flags(), DeleteTypeMe);
  EXPECT_TRUE(TabletLookupRequest().lookupabove());
  EXPECT_EQ(TabletCompactRequest().type(), ForcedCompactionDefault);
  EXPECT_EQ(RowConstraint().maxversions(), 1);
}

// Parsing fails when a required field is missing, so each of these replies must keep at least one.
// If all were optional, no bytes at all would parse as a reply full of defaults.
TEST(Schemas, AnEmptyReplyToAWriteIsNotTakenForSuccess) {
  EXPECT_FALSE(WriteFileResponse().ParseFromString(""));
  EXPECT_FALSE(PutResponse().ParseFromString(""));
}

}  // namespace
}  // namespace vesk::fs
