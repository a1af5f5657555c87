#include "fs/common/config/cluster_conf.h"

#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "fs/common/security/security.h"
#include "tests/support/captured_output.h"
#include "tests/support/temp_dir.h"

namespace vesk::fs {
namespace {

using namespace std::string_literals;
using testing::ElementsAre;
using testing::ElementsAreArray;

bool IsSecure(const char* cluster) {
  return Security::GetSecurityInstance()->IsSecurityEnabled(cluster);
}

TEST(ConvertIP, ReadsFourNumbersThatFitAByteAndNothingMore) {
  const struct {
    const char* text;
    uint32_t ip;  // 0: refused
  } cases[] = {{"10.1.2.3", 0x0a010203},
               {" +10. 1.2.3", 0x0a010203},
               {"10.1.2.3abc", 0},
               {"10.1.2.3 ", 0},
               {"127.0.0.1.5", 0},
               {"10.0.0.1.2.3", 0},
               {"10.0.0.1.", 0},
               {"255.255.255.255", 0xffffffff},
               {"", 0},
               {"10.1.2", 0},
               {"10.1.2.", 0},
               {"10.0.0.300", 0},
               {"10.0.-1.1", 0},
               {"10.0.0.4294967297", 0}};
  for (const auto& c : cases) {
    uint32_t ip = 1;
    EXPECT_EQ(ConvertIP(c.text, &ip), c.ip != 0) << c.text;
    EXPECT_EQ(ip, c.ip) << c.text;
  }
}

// The resolver refuses 10.0.0.300 and finds localhost without asking a name server.
TEST(VizeHost, TakesNamePortAndAddressesFromItsAlternatives) {
  const struct {
    const char* token;
    const char* name;
    uint16_t port;
    std::vector<uint32_t> ips;
  } cases[] = {
      {"10.0.0.1", nullptr, 7222, {0x0a000001}},
      {"vizeA,10.0.0.1:7333", "vizeA", 7333, {0x0a000001}},
      {"vizeA,0.0.0.1:7333;0.0.0.2", "vizeA", 7333, {1, 2}},
      {"0.0.0.1:7333;;0.0.0.2:65535", nullptr, 65535, {1, 2}},
      {"0.0.0.1:0;0.0.0.2:abc;0.0.0.3:-5", nullptr, 7222, {1, 2, 3}},
      {"a,0.0.0.1:70000;0.0.0.2", nullptr, 7222, {2}},
      {"0.0.0.1:4294967376", nullptr, 7222, {}},
      {"ignored,localhost:80", "localhost", 80, {0x7f000001}},
      {"0.0.0.1;0.0.0.0;10.0.0.300;0.0.0.2;0.0.0.3;0.0.0.4;0.0.0.5;0.0.0.6:99",
       "10.0.0.300",
       7222,
       {1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    const VIZEHost host(c.token);
    EXPECT_STREQ(host.GetHostName(), c.name);
    EXPECT_EQ(host.GetPort(), c.port);
    EXPECT_THAT(std::vector(host.GetIPs().begin(), host.GetIPs().end()), ElementsAreArray(c.ips));
    for (const uint32_t ip : c.ips) EXPECT_TRUE(host.ContainsIP(ip));
    EXPECT_FALSE(host.ContainsIP(6));
  }
}

// The resolver would read each of these as a number: 127.0.300 as 127.0.1.44, 167772161
// as 10.0.0.1.
TEST(VizeHost, NeverResolvesDigitsAndDotsThatAreNoDottedQuad) {
  for (const std::string text : {"127.0.300", "127.300", "10.0.300", "167772161", "4294967295",
                                 "127.0.300.", ".", "127.0.0.1.5", "10.0.0.1.2.3"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(IsNumericHost(text));
    EXPECT_EQ(VIZEHost(text).GetNumIps(), 0);
    const VIZEHost withAQuad(text + ";10.0.0.1");
    EXPECT_THAT(std::vector(withAQuad.GetIPs().begin(), withAQuad.GetIPs().end()),
                ElementsAre(0x0a000001));
    EXPECT_FALSE(ClusterConfEntry::Parse("c1 " + text));
    EXPECT_FALSE(ClusterConfEntry::Parse("c1 vize," + text + ":7222"));
  }
  for (const char* name : {"1host", "host1.example.com", "10.0.0.1x", "0x7f.1"}) {
    EXPECT_FALSE(IsNumericHost(name)) << name;
  }
}

TEST(ClusterLine, KeepsTwelveUsableHostsAndStillAppliesLaterOptions) {
  std::string line = "c1  0.0.0.0";
  for (int i = 1; i <= 13; ++i) line += " 0.0.0." + std::to_string(i);
  const auto entry = ClusterConfEntry::Parse(line + " secure=true");
  ASSERT_TRUE(entry);
  ASSERT_EQ(entry->GetVIZEHosts().size(), 12u);
  EXPECT_EQ(entry->GetVIZEHosts().front().GetOneIP(), 1u);
  EXPECT_EQ(entry->GetVIZEHosts().back().GetOneIP(), 12u);
  EXPECT_TRUE(IsSecure("c1"));
}

TEST(ClusterLine, ARejectedLineLeavesItsOptionsApplied) {
  EXPECT_FALSE(ClusterConfEntry::Parse("noHost secure=true"));
  EXPECT_FALSE(ClusterConfEntry::Parse("badOption 10.0.0.1 secure=true colour=red"));
  EXPECT_TRUE(IsSecure("noHost"));
  EXPECT_TRUE(IsSecure("badOption"));
}

TEST(ClusterLine, HashesItsBytesAsSignedInThirtyTwoBits) {
  EXPECT_EQ(ClusterConfEntry::Parse("\xe9 1.2.3.4")->GetHash(), 459680841u);
}

class ClustersFile : public testing::Test {
 protected:
  std::vector<std::string> NamesIn(const std::string& text, ClusterConfEntry::Comments comments) {
    const UniqueFile file(std::fopen(home_.Write("other.conf", text).c_str(), "r"));
    std::vector<std::string> names;
    while (const auto entry = ClusterConfEntry::ReadNext(file.get(), comments)) {
      names.emplace_back(entry->GetClusterName());
    }
    return names;
  }

  test::TempInstallDir home_;
};

TEST_F(ClustersFile, TheFirstAcceptedLineIsTheDefaultAndLookupsStartAtTheTop) {
  home_.Write(kClustersFile, "#c0 10.0.0.9\n\nbare\nc1 10.0.0.1\nc2 10.0.0.2\nC1 10.0.0.3");
  ClusterConfParser parser;
  EXPECT_EQ(parser.FindEntry("c0"), nullptr);
  EXPECT_STREQ(parser.GetDefaultClusterName(), "c1");
  EXPECT_TRUE(Security::GetSecurityInstance()->IsParsingDone());
  EXPECT_EQ(parser.FindEntry("C1")->GetVIZEHosts().at(0).GetOneIP(), 0x0a000001u);
  EXPECT_STREQ(parser.GetNextEntry()->GetClusterName(), "c2");
  EXPECT_STREQ(parser.GetNextEntry()->GetClusterName(), "C1");
  EXPECT_EQ(parser.GetNextEntry(), nullptr);
}

TEST_F(ClustersFile, TheTwoReadersDifferOnlyInIndentedComments) {
  const std::string text = "tab\t10.0.0.1\n   \n  # 10.0.0.1\ncut\0 10.0.0.1\n"s +
                           std::string(4095, '#') + "overflow 10.0.0.1\n  indented 10.0.0.1\n";
  EXPECT_THAT(NamesIn(text, ClusterConfEntry::Comments::kInFirstColumn),
              ElementsAre("#", "overflow", "indented"));
  EXPECT_THAT(NamesIn(text, ClusterConfEntry::Comments::kAfterLeadingSpaces),
              ElementsAre("overflow", "indented"));
}

TEST_F(ClustersFile, AMissingFileIsReportedOnStandardOutputAndHasNoEntries) {
  const std::string path = home_.Path("absent");
  std::optional<test::CapturedStdout> output(std::in_place);
  ClusterConfParser parser(path.c_str());
  const std::string printed = output->Text();
  output.reset();

  EXPECT_EQ(printed, "error opening " + path + ", err=No such file or directory\n");
  EXPECT_EQ(parser.GetNextEntry(), nullptr);
  EXPECT_EQ(parser.FindEntry("c1"), nullptr);
  EXPECT_EQ(parser.GetDefaultClusterName(), nullptr);
}

}  // namespace
}  // namespace vesk::fs
