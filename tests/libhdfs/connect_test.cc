#include <pthread.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <functional>
#include <latch>
#include <optional>
#include <span>
#include <thread>

#include "fs/client/fileclient/cc/core/settings.h"
#include "fs/client/fileclient/cc/core/startup.h"
#include "fs/client/fileclient/cc/core/user_db.h"
#include "fs/client/fileclient/cc/libhdfs/fc_cluster_conf.h"
#include "fs/client/fileclient/cc/libhdfs/site_xml.h"
#include "fs/client/fileclient/cc/location/settings.h"
#include "fs/common/security/security.h"
#include "fs/rpc/binding.h"
#include "fs/rpc/peer.h"
#include "tests/libhdfs/api_fixture.h"
#include "tests/support/held_clock.h"
#include "tests/support/name_lookups/name_lookups.h"
#include "tests/support/wait_until.h"

namespace vesk::fs::libhdfs {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

Options Parse(const std::string& xml) {
  const test::TempDir dir;
  return parseOptions(dir.Write("site.xml", xml));
}

TEST(SiteOptions, EveryKeyIsReadAndValuesOutOfRangeChangeNothing) {
  const Options options = Parse(SiteXml({{"FS.DEFAULT.NAME", "first"},
                                         {"fs.default.name", "second"},
                                         {"fs.vesk.disable.namecache", "TRUE"},
                                         {"fs.vesk.aggregate.writes", "False"},
                                         {"fs.vesk.threads", "3 threads"},
                                         {"fs.vesk.threads", ""},
                                         {"fs.vesk.shmpool.size", "0"},
                                         {"fs.vesk.rpc.timeout", "30"},
                                         {"fs.vesk.rpc.timeout", "29"},
                                         {"fs.vesk.trace", "debug"},
                                         {"fs.vesk.trace", ""},
                                         {"fs.vesk.io.remoteonly", "true"},
                                         {"fs.vesk.block.size", "8589934592"},
                                         {"dfs.block.size", "65536"},
                                         {"dfs.umask", "022"},
                                         {"dfs.umaskmode", "0"},
                                         {"fs.vesk.working.dir", "w"},
                                         {"fs.vesk.slowops.threshold", "99999999999"}}));
  EXPECT_THAT(options, testing::FieldsAre("first", true, false, 3, 2560, 30, "", true, 8589934592,
                                          026, ElementsAre("w"), INT32_MAX));
}

TEST(SiteOptions, SloppyFilesAreReadAndBrokenOnesLeaveTheDefaults) {
  EXPECT_EQ(Parse(R"(<!-- licence --><?xml version="1.0"?><c><p/><p><name/></p>
      <p final=true><name> dfs.umask </name><value><!-- 1 --> 63 </value></p></c> trailing)")
                .umask,
            63);
  for (const char* xml : {"", "<c/>", "<c><p><name>dfs.umask</name><value>63</value></p>"}) {
    EXPECT_EQ(Parse(xml).NewMode(), 0755) << xml;
  }
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// An element with an attribute that looks like the end of an empty element, which a scan that
// ignored quotes would take for one.
constexpr std::string_view kQuotedLevel = "<a b=\"/>\">";

// Elements, each holding what looks like its end tag but is not one as the parser reads it.
constexpr std::string_view kHiddenEndLevels[] = {
    "<a><?xml version=\"></\"?>",  // a declaration reads its values with their quotes
    "<a><?xml version='></'?>",
    "<a><?XML encoding = \"></a>\" ?>",
    "<a><?other x=\"</a>\"?>",  // other instructions end at their first '>'
    "<a><!--></a>-->",          // the end of a comment cannot overlap its start
    "<a><!-- </a> -->",
    "<a><![CDATA[</a>]]>",
    "<a><!DOCTYPE a \"</a>\">",
    "<a b='\"></a>'>",
    "<a \xEF\xBB\xBF=\"></a>\">",  // a byte order mark is a name, as any byte above 127 is
    "<a>&#x</a>x;",                // a character reference runs to the first ';'
};

// Elements, each holding a byte above 127, which the parser reads as a character of its own
// whatever the file declares: a scan that took it for the first byte of a longer one would pass
// over the next level's start tag.
constexpr std::string_view kOneByteCharacterLevels[] = {
    "<a>caf\xE9",
    "<a>\xF4",
    "<a b=\"\xC3\">",
};

// Each level that a scan could misread.
constexpr std::span<const std::string_view> kMisleadingLevelTables[] = {kHiddenEndLevels,
                                                                        kOneByteCharacterLevels};

// A umask of 63 whose value holds elements nested `depth` deep, each opened by `level`.
std::string UmaskWithNesting(int depth, size_t padding = 0, std::string_view level = kQuotedLevel) {
  std::string nested;
  for (int i = 0; i < depth; ++i) nested += level;
  for (int i = 0; i < depth; ++i) nested += "</a>";
  return "<!--" + std::string(padding, 'x') + "--><configuration><property>" +
         "<name>dfs.umask</name><value>63" + nested + "</value></property></configuration>";
}

constexpr int kAboveTheValue = 3;  // configuration, property, value
constexpr int kDeepestValue = kMaxSiteDepth - kAboveTheValue;

TEST(SiteOptions, FilesNestedTooDeepOrTooLargeLeaveTheDefaults) {
  const std::string fitting = UmaskWithNesting(kDeepestValue);
  const std::string largest = UmaskWithNesting(0, kMaxSiteFileSize - UmaskWithNesting(0).size());
  ASSERT_EQ(largest.size(), kMaxSiteFileSize);
  const std::pair<std::string, std::optional<int>> cases[] = {
      {fitting, 63},
      {UmaskWithNesting(kDeepestValue + 1), std::nullopt},
      {std::string(kByteOrderMark) + fitting, 63},
      {std::string(kByteOrderMark) + UmaskWithNesting(kDeepestValue + 1), std::nullopt},
      {largest, 63},
      {largest + " ", std::nullopt},
  };
  for (const auto& [xml, umask] : cases) EXPECT_EQ(Parse(xml).umask, umask) << xml.size();
}

TEST(SiteOptions, NestingCountsAsTheParserReadsEndTagsAndCharacters) {
  for (const auto levels : kMisleadingLevelTables) {
    for (const std::string_view level : levels) {
      EXPECT_EQ(Parse(UmaskWithNesting(kDeepestValue, 0, level)).umask, 63) << level;
      EXPECT_EQ(Parse(UmaskWithNesting(kDeepestValue + 1, 0, level)).umask, std::nullopt) << level;
    }
  }
}

// Runs `work` on a thread with a stack of `size` bytes, as many hosts give their worker threads.
void RunOnStackOf(size_t size, std::function<void()> work) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, size), 0);
  pthread_t thread;
  const auto run = [](void* body) -> void* {
    (*static_cast<std::function<void()>*>(body))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, run, &work), 0);
  pthread_attr_destroy(&attributes);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

constexpr size_t kSmallStack = 256 << 10;

constexpr int kThousandsOfLevels = 2000;

std::optional<int> UmaskReadOnASmallStack(const std::string& xml) {
  std::optional<int> umask = 0;
  RunOnStackOf(kSmallStack, [&] { umask = Parse(xml).umask; });
  return umask;
}

TEST(SiteOptions, MisleadingTagsInThousandsOfLevelsLeaveTheDefaultsOnASmallStack) {
  for (const auto levels : kMisleadingLevelTables) {
    for (const std::string_view level : levels) {
      EXPECT_EQ(UmaskReadOnASmallStack(UmaskWithNesting(kThousandsOfLevels, 0, level)),
                std::nullopt)
          << level;
    }
  }
}

// Start tags with a byte order mark and a blank between '<' and the name. A parser that skipped
// the mark as it skips blanks would open `a`; read byte by byte, the mark is the name and `a` an
// attribute without a value, which stops the parser.
constexpr std::string_view kMarkedNameLevels[] = {
    "<\xEF\xBB\xBF a>",
    "<\xEF\xBF\xBE\ta>",
    "<\xEF\xBF\xBF\na>",
};

// Told nothing, the parser would read what follows as UTF-8.
constexpr std::string_view kUtf8Declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

TEST(SiteOptions, AByteOrderMarkBeforeANameLeavesTheDefaultsAtAnyDepth) {
  for (const std::string_view level : kMarkedNameLevels) {
    for (const int depth : {1, kDeepestValue + 1}) {
      EXPECT_EQ(Parse(UmaskWithNesting(depth, 0, level)).umask, std::nullopt) << level << depth;
    }
    for (const std::string_view prolog : {std::string_view(), kUtf8Declaration}) {
      const std::string xml = std::string(prolog) + UmaskWithNesting(kThousandsOfLevels, 0, level);
      EXPECT_EQ(UmaskReadOnASmallStack(xml), std::nullopt) << prolog << level;
    }
  }
}

// The parser copies the bytes of names, values and text as they are, so that a value in any
// encoding that keeps ASCII as it is reaches the options unchanged, whatever the file declares.
TEST(SiteOptions, FilesInLatin1OrUtf8KeepTheirOptions) {
  constexpr std::string_view kUtf8Text = "caf\xC3\xA9-\xE4\xB8\xAD-\xF0\x9F\x98\x80";
  const std::string marked = std::string(kByteOrderMark);
  const std::pair<std::string, std::string_view> cases[] = {
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n", "caf\xE9"},
      {"<?xml version='1.0' encoding='iso-8859-1'?>", "\xF0-\xFF-\xC3"},
      {"", "r\xE9sum\xE9"},
      {std::string(kUtf8Declaration), "caf\xE9"},  // mislabelled
      {marked + std::string(kUtf8Declaration), kUtf8Text},
      {std::string(kUtf8Declaration), kUtf8Text},
      {marked, kUtf8Text},
      {"", kUtf8Text},
  };
  for (const auto& [prolog, text] : cases) {
    const std::string site(text);
    const Options options =
        Parse(prolog + "<configuration><property><name>dfs.umask</name><value>63</value>" +
              "<description>" + site + "</description></property><property>" +
              "<name>fs.vesk.working.dir</name><value>" + site + "</value></property>" +
              "</configuration>");
    EXPECT_EQ(options.umask, 63) << prolog << text;
    EXPECT_THAT(options.workingDirs, ElementsAre(text)) << prolog << text;
  }
}

// Read byte by byte, a reference beyond one byte would become another byte: '-' for U+4E2D.
TEST(SiteOptions, AReferenceToACharacterBeyondOneByteLeavesTheDefaults) {
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"caf&#233;", "caf\xE9"},
      {"caf&#xE9;", "caf\xE9"},
      {"&#x00000041;&#0255;", "A\xFF"},
      {"&#256;x", std::nullopt},
      {"&#x100;", std::nullopt},
      {"&#X4e2d;", std::nullopt},
      {"&#4294967337;", std::nullopt},
      {"a<!-- &#x4E2D; -->b", std::nullopt},
      // The parser reads the digits back from the ';' to the nearest '#', or 'x'.
      {"&#1#65;", "A"},
      {"&#1#256;", std::nullopt},
      {"&##256;", std::nullopt},
      {"&#x1x100;", std::nullopt},
      {"&#xx100;", std::nullopt},
  };
  for (const auto& [value, read] : cases) {
    const Options options =
        Parse(std::string(kUtf8Declaration) +
              "<configuration><property><name>dfs.umask</name><value>63</value></property>" +
              "<property><name>fs.vesk.working.dir</name><value>" + std::string(value) +
              "</value></property></configuration>");
    if (read) {
      EXPECT_EQ(options.umask, 63) << value;
      EXPECT_THAT(options.workingDirs, ElementsAre(*read)) << value;
    } else {
      EXPECT_NE(options.umask, 63) << value;
      EXPECT_THAT(options.workingDirs, IsEmpty()) << value;
    }
  }
}

// References that share one ';' read the same digits: the parser reads them back from there to
// the nearest '#', or 'x' for a hexadecimal one.
TEST(SiteOptions, ReferencesThatShareOneSemicolonReadTheDigitsBeforeIt) {
  const std::pair<std::string, bool> cases[] = {
      {"&#x&#300;", true},    // hexadecimal digits "&#300" fail; decimal "300" is wide
      {"&#&#x1FF;", true},    // decimal digits "x1FF" fail; hexadecimal "1FF" is wide
      {"&#1x&#x41;", false},  // decimal "x41" fails; hexadecimal "41" is 'A'
      {"&#x100&#65;", true},  // hexadecimal "100&#65" reads 256 before failing
      {"&#65;&#x&#256", false}, {"&#", false},
  };
  for (const auto& [xml, wide] : cases) EXPECT_EQ(HasWideCharacterReference(xml), wide) << xml;
}

// The whole file one value of "&#" repeated, then digits and a single ';'.
constexpr std::string_view kCharacterReferenceStart = "&#";

TEST(SiteOptions, ALargestFileOfReferencesToOneSemicolonIsReadAsTheParserReadsIt) {
  const std::string head =
      "<configuration><property><name>dfs.umask</name><value>63</value></property>"
      "<property><name>fs.vesk.working.dir</name><value>";
  const std::string tail = "</value></property></configuration>";
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"65;", "A"},
      {"256;", std::nullopt},
  };
  for (const auto& [end, read] : cases) {
    std::string xml = head;
    while (xml.size() + kCharacterReferenceStart.size() + end.size() + tail.size() <=
           kMaxSiteFileSize) {
      xml += kCharacterReferenceStart;
    }
    xml += std::string(end) + tail;
    const Options options = Parse(xml);
    EXPECT_EQ(options.umask == 63, read.has_value()) << end;
    EXPECT_EQ(options.workingDirs,
              read ? std::vector<std::string>{std::string(*read)} : std::vector<std::string>{})
        << end;
  }
}

// Attributes spelled so that a scan that ignored quotes, blanks or values without quotes would
// count fewer than the parser reads; '@' stands for each one's number.
constexpr std::string_view kMisleadingAttributes[] = {
    " a@=''", " a@='/>'", " a@=\">\"", " a@='\"'", "\n a@ =\t'' ", " a@=x", "a@=''", " a@='&#62;'",
};

// A umask of 63 whose root element has `count` attributes spelled as `spelling`, or an empty
// element inside the value with them.
std::string UmaskWithAttributes(int count, std::string_view spelling, bool onTheRoot) {
  std::string attributes;
  for (int i = 0; i < count; ++i) {
    std::string attribute(spelling);
    attribute.replace(attribute.find('@'), 1, std::to_string(i));
    attributes += attribute;
  }
  const std::string root = onTheRoot ? attributes : "";
  const std::string inner = onTheRoot ? "" : "<a " + attributes + "/>";
  return "<configuration " + root + "><property><name>dfs.umask</name><value>63" + inner +
         "</value></property></configuration>";
}

TEST(SiteOptions, AnElementWithTooManyAttributesLeavesTheDefaults) {
  for (const std::string_view spelling : kMisleadingAttributes) {
    for (const bool onTheRoot : {true, false}) {
      EXPECT_EQ(Parse(UmaskWithAttributes(kMaxSiteAttributes, spelling, onTheRoot)).umask, 63)
          << spelling << onTheRoot;
      EXPECT_EQ(Parse(UmaskWithAttributes(kMaxSiteAttributes + 1, spelling, onTheRoot)).umask,
                std::nullopt)
          << spelling << onTheRoot;
    }
  }
}

// The parser compares each attribute with all before it in its element, even where the tag never
// ends or a later attribute stops it, so those count too.
TEST(SiteOptions, AttributesOfAStartTagThatFailsCountToo) {
  const std::string attributes = UmaskWithAttributes(kMaxSiteAttributes + 1, " a@=''", false);
  const std::string open = attributes.substr(0, attributes.find("/>"));
  for (const std::string_view end : {"", "<", " 1", " x", " x=\"", " a0=''/>"}) {
    EXPECT_GT(CountElements(open + std::string(end)).attributes, kMaxSiteAttributes) << end;
  }
}

TEST(ClusterTable, TheDefaultIsTheSiteUriThenTheFileThenThisNode) {
  const test::TempDir dir;
  const std::string file = dir.Write("clusters", "  # c0 10.0.0.9\n \nc1 10.0.0.1");
  const std::string empty = dir.Write("empty", "");
  struct Case {
    std::string uri, clustersFile;
    const char* name;
  };
  for (const Case& c : {Case{"veskfs://10.0.0.5:81/a b", file, "10.0.0.5:81"},
                        {"VESKFS://10.0.0.5:0", file, "10.0.0.5:7222"},
                        {"veskfs://10.0.0.5:65617", file, "c1"},
                        {"veskfs:///", file, "c1"},
                        {"other://10.0.0.5", file, "c1"},
                        {"", empty, "127.0.0.1:7222"},
                        {"", dir.Path("missing"), nullptr}}) {
    EXPECT_STREQ(FCClusterConfParser(c.uri, c.clustersFile).GetDefaultClusterName(), c.name)
        << c.uri;
  }
}

TEST(ClusterTable, FindsTheFirstEntryByNameOrByVize) {
  const test::TempDir dir;
  FCClusterConfParser table(std::nullopt, dir.Write("clusters",
                                                    "c1 10.0.0.1 alpha,10.0.0.2;10.0.1.2:7333\n"
                                                    "c1 10.0.0.1:7444\n"));
  FCClusterConfEntry* const first = table.GetDefaultClusterEntry();
  EXPECT_THAT(first->GetClusterHostPorts(),
              ElementsAre(PackPeer(0x0a000001, 7222), PackPeer(0x0a000002, 7333)));
  EXPECT_EQ(table.LookupCluster("C1"), first);
  EXPECT_EQ(table.LookupCluster("10.0.0.1", 0), first);
  EXPECT_EQ(table.LookupCluster("10.0.1.2", 7333), first);
  EXPECT_EQ(table.LookupCluster("ALPHA", 0), first);
  EXPECT_EQ(table.LookupCluster("10.0.0.1", 9999), nullptr);

  FCClusterConfEntry* const second = table.LookupCluster("10.0.0.1", 7444);
  EXPECT_THAT(second, testing::AllOf(testing::NotNull(), testing::Ne(first)));
  EXPECT_EQ(table.LookupCluster("10.0.0.1:7444", 0), second);

  FCClusterConfEntry* const added = table.LookupOrAddCluster("beta,10.0.0.7", 0);
  EXPECT_STREQ(added->GetClusterName(), "beta,10.0.0.7:0");
  EXPECT_EQ(table.LookupOrAddCluster("beta,10.0.0.7", 0), added);
}

struct Connecting : Api {
  static int WriterThreads() {
    int count = 0;
    for (const auto& thread : std::filesystem::directory_iterator("/proc/self/task")) {
      count += test::ReadFile(thread.path() / "comm") == "vesk-writer\n";
    }
    return count;
  }

  std::string WorkingDirectory() {
    char buffer[100];
    return hdfsGetWorkingDirectory(fs(), buffer, sizeof buffer) == buffer ? buffer : "failed";
  }

  uint32_t ModeOfAFileMadeAfterConnectingOnASmallStack() {
    hdfsFS handle = nullptr;
    RunOnStackOf(kSmallStack, [&] { handle = hdfsConnect("default", 0); });
    EXPECT_NE(handle, nullptr);
    Put("/f", "data");
    return files.Attr("/f").mode();
  }

  const std::string user = GetUserName(static_cast<int>(getuid()));
};

TEST_F(Connecting, ADeeplyNestedSiteFileLeavesTheDefaultsOnASmallStack) {
  constexpr int kDepth = 2000;
  cluster.home().Write(kCoreSiteFile, UmaskWithNesting(kDepth));
  EXPECT_EQ(ModeOfAFileMadeAfterConnectingOnASmallStack(), 0755u);
}

TEST_F(Connecting, DeclarationsHidingEndTagsInAHundredThousandLevelsLeaveTheDefaults) {
  constexpr int kDepth = 100'000;
  cluster.home().Write(kCoreSiteFile, UmaskWithNesting(kDepth, 0, kHiddenEndLevels[0]));
  EXPECT_EQ(ModeOfAFileMadeAfterConnectingOnASmallStack(), 0755u);
}

TEST_F(Connecting, RacingConnectsShareOneClientForEachCluster) {
  standin::Cluster unlisted({.name = "unlisted"});
  for (standin::Cluster* target : {static_cast<standin::Cluster*>(&cluster), &unlisted}) {
    const char* host = target == &unlisted ? "localhost" : "default";
    std::array<hdfsFS, 16> handles = {};
    std::latch start(handles.size());
    std::vector<std::jthread> threads;
    for (hdfsFS& handle : handles) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        handle = hdfsConnect(host, target->vize().port());
      });
    }
    threads.clear();
    EXPECT_NE(handles[0], nullptr);
    EXPECT_THAT(handles, testing::Each(handles[0]));
    EXPECT_EQ(target->log().Count(vize::ContainerRootLookupProc), 1);
  }
}

TEST_F(Connecting, EveryWayToNameAClusterGivesTheSameHandle) {
  const hdfsFS handle = fs();
  const tPort port = cluster.vize().port();
  EXPECT_EQ(hdfsDisconnect(handle), 0);
  EXPECT_EQ(hdfsConnectNewInstance("DEFAULT", 1), handle);
  EXPECT_EQ(hdfsConnectAsUser("127.0.0.1", port, "nobody"), handle);
  EXPECT_EQ(hdfsConnectAsUserNewInstance(("127.0.0.1:" + std::to_string(port)).c_str(), 0, ""),
            handle);

  hdfsBuilder* builder = hdfsNewBuilder();
  hdfsBuilderSetNameNode(builder, "127.0.0.1");
  hdfsBuilderSetNameNodePort(builder, port);
  hdfsBuilderSetForceNewInstance(builder);
  hdfsBuilderSetUserName(builder, "nobody");
  hdfsBuilderSetKerbTicketCachePath(builder, "/nowhere");
  for (const char* key : {"a", "b"}) EXPECT_EQ(hdfsBuilderConfSetStr(builder, key, "v"), 0);
  EXPECT_EQ(hdfsBuilderConnect(builder), handle);
  hdfsFreeBuilder(builder);
}

TEST_F(Connecting, AShortNumericHostIsRefusedAndReachesNoOtherServer) {
  // Where a resolver would send each of the hosts below.
  constexpr uint32_t kMisread = 0x7f00012c;  // 127.0.1.44
  standin::FrameServer misread({.addresses = {kMisread}});
  const test::HeldClock clock;
  for (const char* host : {"127.0.300", "127.300", "2130706732"}) {
    EXPECT_EQ(ERRNO_OF(hdfsConnect(host, misread.port())), ENOENT) << host;
  }
  EXPECT_EQ(misread.connections_accepted(), 0);
}

TEST_F(Connecting, AHostCannotSetTheOptionsOfACluster) {
  for (const char* host : {"c9 secure=true 127.0.0.1", "secure=true"}) {
    EXPECT_EQ(ERRNO_OF(hdfsConnect(host, cluster.vize().port())), EINVAL);
  }
  EXPECT_FALSE(Security::GetSecurityInstance()->IsSecurityEnabled("c9"));
}

TEST_F(Connecting, WithoutConfigurationThereIsNoDefaultCluster) {
  std::filesystem::remove(cluster.home().Path(kClustersFile));
  EXPECT_EQ(ERRNO_OF(hdfsConnect("default", 0)), ENOENT);
}

TEST_F(Connecting, AFailedStartUpOrAttachIsTriedAgainByTheNextConnect) {
  const test::HeldClock clock;
  const test::CapturedStderr log;
  Configure({{"fs.vesk.working.dir", "other://host/dir"}});
  EXPECT_EQ(hdfsConnect("default", 0), nullptr);
  EXPECT_THAT(log.FlushedText(), HasSubstr("fs.vesk.working.dir"));

  Configure({{"fs.vesk.working.dir", "work"}});
  standin::Rule refused = cluster.On(vize::ContainerRootLookupProc).Status(EACCES);
  EXPECT_EQ(ERRNO_OF(hdfsConnect("default", 0)), EIO);
  refused.Cancel();
  EXPECT_EQ(WorkingDirectory(), "/user/" + user + "/work");
}

TEST_F(Connecting, TheOptionsReachTheCoreAndNewFiles) {
  Configure({{"dfs.umaskmode", "63"},
             {"dfs.umask", "18"},
             {"fs.vesk.rpc.timeout", "62"},
             {"fs.vesk.aggregate.writes", "false"},
             {"fs.vesk.io.remoteonly", "true"},
             {"fs.vesk.trace", "debug"}});
  const test::CapturedStderr log;
  Put("/f", "data");
  EXPECT_EQ(files.Attr("/f").mode(), 0700u);
  EXPECT_EQ(RpcBinding::TimeoutSeconds(), 20);
  EXPECT_FALSE(aggregateWrites || configuredLocalIO);
  EXPECT_TRUE(IsHardMountDisabled());
  EXPECT_EQ(hdfsSetThreads(1), 32);
  EXPECT_TRUE(log.Contains("libhdfs write: File f, bytesWritten: 4"));
}

TEST_F(Connecting, CallsBeforeTheFirstConnectWinOverTheOptions) {
  Configure({{"fs.vesk.threads", "2"}, {"fs.vesk.rpc.timeout", "200"}});
  const test::CapturedStderr log;
  EXPECT_EQ(ERRNO_OF(hdfsSetRpcTimeout(29)), EINVAL);
  EXPECT_THAT(log.FlushedText(), HasSubstr("seconds should be either 0 or >= 30"));
  EXPECT_EQ(ERRNO_OF(hdfsSetThreads(0)), EINVAL);
  EXPECT_EQ(hdfsSetThreads(4), 0);
  EXPECT_EQ(hdfsSetRpcTimeout(60), 0);
  EXPECT_EQ(hdfsSetRpcTimeout(0), 0);
  EXPECT_EQ(ERRNO_OF(hdfsSetRpcTimeout(905)), EINVAL);

  fs();
  EXPECT_EQ(RpcBinding::TimeoutSeconds(), 19);
  EXPECT_FALSE(IsHardMountDisabled());
  EXPECT_TRUE(test::WaitUntil([] { return WriterThreads() == 4; }));
}

TEST_F(Connecting, AfterJavaHasStartedTheProcessOnlyTheApisOwnPartIsDone) {
  Configure({{"dfs.umask", "63"}, {"fs.vesk.rpc.timeout", "62"}});
  ASSERT_EQ(common_init(), 0);
  ASSERT_EQ(hadoop_common_init({}), 0);
  clientInit = true;

  Put("f", "data");
  EXPECT_EQ(files.Attr("/user/" + user + "/f").mode(), 0700u);
  EXPECT_EQ(RpcBinding::TimeoutSeconds(), 99);
  EXPECT_FALSE(IsHardMountDisabled());
}

TEST_F(Connecting, TheWorkingDirectoryFollowsThePathRules) {
  const std::pair<const char*, std::string> steps[] = {
      {"tmp", "/user/" + user + "/tmp"},
      {"/$USERNAME$USERNAME", "/" + user + user},
      {"/$$USERNAME/a$USERNAMEb", "/$" + user + "/a" + user + "b"},
      {"VESKFS://h:1/x", "/x"},
      {"veskfs:../y", "/x/../y"}};
  for (const auto& [argument, expected] : steps) {
    EXPECT_EQ(hdfsSetWorkingDirectory(fs(), argument), 0);
    EXPECT_EQ(WorkingDirectory(), expected);
  }
  EXPECT_EQ(ERRNO_OF(hdfsSetWorkingDirectory(fs(), "other://h/z")), EINVAL);

  char buffer[sizeof "/x/../y"];
  EXPECT_EQ(ERRNO_OF(hdfsGetWorkingDirectory(fs(), buffer, sizeof buffer - 1)), ERANGE);
  EXPECT_STREQ(hdfsGetWorkingDirectory(fs(), buffer, sizeof buffer), "/x/../y");
}

TEST_F(Connecting, WaitsForTheUserDatabaseToNameTheFirstWorkingDirectory) {
  {
    const test::FailingNameLookups failing(EIO);
    EXPECT_EQ(hdfsConnect("default", 0), nullptr);
    EXPECT_EQ(errno, EIO);
  }
  EXPECT_EQ(WorkingDirectory(), "/user/" + user);
}

// A relative directory of the options is joined to the home, which names the user too.
TEST_F(Connecting, WaitsForTheUserDatabaseToNameTheHomeOfARelativeWorkingDirectory) {
  Configure({{"fs.vesk.working.dir", "work"}});
  {
    const test::FailingNameLookups failing(EIO);
    EXPECT_EQ(hdfsConnect("default", 0), nullptr);
    EXPECT_EQ(errno, EIO);
  }
  EXPECT_EQ(WorkingDirectory(), "/user/" + user + "/work");
}

TEST_F(Connecting, TheWorkingDirectoryMayChangeWhileOthersUseIt) {
  const std::array<std::string, 2> choices = {"/a", "/" + std::string(80, 'b')};
  ASSERT_EQ(hdfsSetWorkingDirectory(fs(), "/a"), 0);
  const std::jthread changer([&, handle = fs()] {
    for (int i = 0; i < 500; ++i) hdfsSetWorkingDirectory(handle, choices[i % 2].c_str());
  });
  for (int i = 0; i < 500; ++i) ASSERT_THAT(WorkingDirectory(), testing::AnyOfArray(choices));
}

}  // namespace
}  // namespace vesk::fs::libhdfs
