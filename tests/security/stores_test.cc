/*
 * Exercises the stores of keys and tickets behind Security: the codec that seals a record into one
 * line of base64, the loaders that read such lines from files, and the look-ups and listings that
 * follow. Files are made with the reference sealer, written into a temporary install directory,
 * loaded, and judged by what the look-ups then return. The helpers show an errno as text, such as
 * "error 2" for ENOENT. The codec key is kept once read and the user's ticket file is tried once,
 * so the order of calls inside a test matters.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <sstream>
#include <thread>

#include "fs/common/security/security.h"
#include "fs/common/security/security_log.h"
#include "tests/security/reference.h"
#include "tests/support/captured_output.h"
#include "tests/support/temp_dir.h"

namespace vesk::fs {
namespace {

using namespace test;
using ::testing::HasSubstr;

constexpr char kCodecKeyFile[] = "conf/keyfile-codec.key";
// Lower-case digits up to 0f and upper-case ones from 1A on, so the reader has to take both.
const std::string kCodecKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191A1B1C1D1E1F";
// The key 20 to 3f under that codec key.
const std::string kKeyEntry =
    "oKGio6SlpqeoqaqrrK2uryCDA5067ulT5bk3mMc/ob2sanNITAdlmcslUo8jDhq6Mq6rcRi8+yfm4Tur4p/eJA/h";

// Sealed by the reference under the bytes 00 to 1f, the key that kCodecKeyHex spells, so the
// loaders are not tested against the codec's own output.
std::string Entry(std::string_view record) {
  return ToBase64(ReferenceSeal(Counting(0, 32), record));
}

// Tickets are told apart by a mark in place of their encrypted bytes.
TicketAndKey Marked(const std::string& mark) {
  TicketAndKey ticket;
  ticket.set_encryptedticket(mark);
  return ticket;
}

std::string Line(const std::string& cluster, const std::string& mark) {
  return cluster + " " + Entry(Marked(mark).SerializeAsString()) + "\n";
}

// A file that gives zeros without end, as /dev/zero does, from a pipe. It stops after `kMost`
// bytes, so that a reader which never stops cannot exhaust the machine, and counts what it gave.
class EndlessZeros {
 public:
  static constexpr size_t kMost = size_t{16} << 20;

  explicit EndlessZeros(std::string path) : path_(std::move(path)) {
    if (mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path_);
    feeder_ = std::thread([this] { Feed(); });
  }
  ~EndlessZeros() {
    if (feeder_.joinable()) {
      // A reader that never came would leave the feeder waiting to open the pipe.
      close(open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      feeder_.join();
    }
    unlink(path_.c_str());
  }

  const char* path() const { return path_.c_str(); }
  // Once the reader has closed the file.
  size_t Given() {
    // Joining makes given_ readable without a lock and leaves the thread unjoinable, so the
    // destructor skips its own join. A second call would throw.
    feeder_.join();
    return given_;
  }

 private:
  void Feed() {
    // The reader's leaving should end the writes with EPIPE, not end the test.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    const int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    const std::string zeros(64 << 10, '\0');
    while (fd >= 0 && given_ < kMost) {
      const ssize_t written = write(fd, zeros.data(), zeros.size());
      if (written <= 0) break;
      // Counts what the pipe accepted, which can run ahead of what the reader took by as much as
      // the pipe buffers, so bounds on Given() need room for that.
      given_ += written;
    }
    if (fd >= 0) close(fd);
  }

  const std::string path_;
  size_t given_ = 0;
  std::thread feeder_;
};

// Gives a test an install directory with a good codec key, and a user's ticket file that does not
// exist until the test writes it. Several tests rely on nothing being stored yet, as where the
// first StoredKey gives "error 2", so the stores must not carry over from one test to the next.
class Stores : public ::testing::Test {
 protected:
  Stores() { home_.Write(kCodecKeyFile, kCodecKeyHex + "\n"); }

  int LoadKey(const std::string& content) {
    return security_.SetKeyFile(ServerKey, home_.Write("key", content).c_str());
  }
  int LoadTickets(const std::string& content, ServerKeyType type = ServerKey) {
    return security_.SetTicketAndKeyFile(type, home_.Write("tickets", content).c_str());
  }
  void SetKey(const std::string& bytes) {
    const Key key = KeyOf(bytes);
    ASSERT_EQ(security_.SetKey(ServerKey, &key), 0);
  }
  void SetTicket(const char* cluster, const std::string& mark) {
    const TicketAndKey ticket = Marked(mark);
    ASSERT_EQ(security_.SetTicketAndKey(ServerKey, cluster, &ticket), 0);
  }

  // These give "error N" for a failed look-up.
  std::string StoredKey() {
    Key key;
    const int err = security_.GetKey(ServerKey, &key);
    return err == 0 ? key.key() : "error " + std::to_string(err);
  }
  std::string MarkOf(const char* cluster, ServerKeyType type = ServerKey) {
    TicketAndKey ticket;
    const int err = security_.GetTicketAndKeyForCluster(type, cluster, &ticket);
    return err == 0 ? ticket.encryptedticket() : "error " + std::to_string(err);
  }
  // nameRoom is the size the store is told, so a test can claim less than the 8 bytes there are.
  // More than 8 would let the store write past name.
  std::string EntryAt(int index, int nameRoom = 8) {
    char name[8];
    TicketAndKey ticket;
    const int err = security_.GetTicketAndKeyEntry(ServerKey, index, name, nameRoom, &ticket);
    return err == 0 ? name + ("=" + ticket.encryptedticket()) : "error " + std::to_string(err);
  }

  TempInstallDir home_;
  ScopedEnv userFile_{"VESK_TICKETFILE_LOCATION", home_.Path("user")};
  Security& security_ = *Security::GetSecurityInstance();
};

TEST_F(Stores, TheCodecWritesUnbrokenBase64AndReadsItBack) {
  // The envelope adds 32 bytes before base64: 10 becomes 42 bytes and 56 characters without
  // padding, 11 becomes 43 and 60 with two signs of padding, 12 becomes 44 and 60 with one. At 444
  // characters an encoder that breaks its lines would show.
  for (const auto& [size, encodedSize] : {std::pair(10, 56), {11, 60}, {12, 60}, {300, 444}}) {
    const std::string data = Counting(3, size);
    ASSERT_EQ(Security::GetEncodedLengthForKeyFileData(size), encodedSize);
    std::string text(encodedSize, '\0');
    const auto encode = [&](int room, int* length) {
      return Security::EncodeDataForWritingToKeyFile(Bytes(data), data.size(), MutableBytes(text),
                                                     room, length);
    };
    std::string back(size, '\0');
    const auto decode = [&](int room, int* length) {
      return Security::DecodeDataFromKeyFile(Bytes(text), text.size(), MutableBytes(back), room,
                                             length);
    };

    int length = 0;
    EXPECT_EQ(encode(encodedSize - 1, &length), ENOSPC);
    ASSERT_EQ(encode(encodedSize, &length), 0);
    EXPECT_EQ(length, encodedSize);
    EXPECT_THAT(text, ::testing::MatchesRegex("[A-Za-z0-9+/]+=*"));
    EXPECT_EQ(Security::GetDecodedLengthForKeyFileData(Bytes(text), encodedSize), size);
    EXPECT_EQ(decode(size - 1, &length), ENOSPC);
    ASSERT_EQ(decode(size, &length), 0);
    EXPECT_EQ(length, size);
    EXPECT_EQ(back, data);
  }
}

TEST_F(Stores, TheCodecRefusesTextsTooShortForAnEnvelope) {
  // Four characters of base64 give at most three bytes, fewer than the 32 an envelope adds to its
  // record.
  for (const std::string_view text : {"=", "****", "QUJD"}) {
    uint8_t out[8];
    EXPECT_EQ(Security::DecodeDataFromKeyFile(Bytes(text), text.size(), out, 8, nullptr), EINVAL);
  }
}

TEST_F(Stores, TheCodecKeyHasNoFallbackAndIsKeptOnceRead) {
  const CapturedStderr messages;
  uint8_t out[64];
  const auto encode = [&] {
    return Security::EncodeDataForWritingToKeyFile(Bytes("x"), 1, out, sizeof out, nullptr);
  };
  unlink(home_.Path(kCodecKeyFile).c_str());
  EXPECT_EQ(encode(), ENOKEY);
  // 63 digits, 66 digits, 64 characters ending in g, and 64 beginning with a minus sign, which a
  // number parser such as strtoul would accept.
  for (const std::string& bad : {kCodecKeyHex.substr(1), kCodecKeyHex + "00",
                                 kCodecKeyHex.substr(1) + "g", "-" + kCodecKeyHex.substr(1)}) {
    home_.Write(kCodecKeyFile, bad);
    EXPECT_EQ(encode(), ENOKEY) << bad;
  }
  // Five failed reads, one without the file and four with a bad one, give a single line in all.
  EXPECT_THAT(messages.Lines(), ::testing::ElementsAre(HasSubstr(kCodecKeyFile)));
  EXPECT_EQ(LoadKey(kKeyEntry), EBADF);

  // A failure is not remembered, so the file is read again once it is good. After that success its
  // new content, 64 times f, has no effect.
  home_.Write(kCodecKeyFile, kCodecKeyHex);
  EXPECT_EQ(LoadKey(kKeyEntry), 0);
  home_.Write(kCodecKeyFile, std::string(64, 'f'));
  Key codecKey;
  ASSERT_EQ(Security::GetKeyForKeyFile(&codecKey), 0);
  EXPECT_EQ(codecKey.key(), Counting(0, 32));
}

TEST_F(Stores, AKeyFileGivesItsFirstEntry) {
  const std::string longComment = "#" + std::string(1000, 'x');
  // No newline at the end; blank lines and comments; carriage returns; a leading tab with more
  // text behind the entry. What follows the first entry is not judged.
  for (const std::string& content : {
           kKeyEntry,
           "\n \t\n" + longComment + "\n  # indented\n" + kKeyEntry + "\n",
           "\r\n" + longComment + "\r\n" + kKeyEntry + "\r\n",
           "\t" + kKeyEntry + " ignored\ngarbage\n",
       }) {
    SetKey("old");
    EXPECT_EQ(LoadKey(content), 0) << content;
    EXPECT_EQ(StoredKey(), Counting(0x20, 32));
  }
}

TEST_F(Stores, AKeyFileWithoutAGoodKeyChangesNothing) {
  const std::string goodRecord = KeyOf(Counting(0x20, 32)).SerializeAsString();
  // The first line that is neither blank nor a comment decides, so **** fails although a good
  // entry follows, while a file with no entry succeeds and stores nothing. A record may have 256
  // bytes: at that size it fails for its content, at 257 for its size.
  const std::pair<std::string, int> cases[] = {
      {"# only a comment\n\n", 0},
      {ToBase64(ReferenceSeal(Counting(1, 32), goodRecord)), EBADF},
      {"****\n" + kKeyEntry, EBADF},
      {Entry(""), EBADF},
      {Entry("\xff"), EBADF},
      {Entry(KeyOf(Counting(0, 31)).SerializeAsString()), EBADF},
      {Entry(std::string(256, 'x')), EBADF},
      {Entry(std::string(257, 'x')), E2BIG},
  };
  EXPECT_EQ(StoredKey(), "error 2");
  SetKey("old");
  for (const auto& [content, result] : cases) {
    EXPECT_EQ(LoadKey(content), result) << content;
    EXPECT_EQ(StoredKey(), "old");
  }
}

TEST_F(Stores, ATicketFileStopsAtABadLineAndKeepsWhatCameBefore) {
  // A record may have 65,536 bytes. A mark of 65,532 takes one byte of tag and three of length
  // besides, which makes exactly that.
  constexpr size_t kLargestMark = 65'536 - 4;
  // Unlike a key file, a ticket file may not hold blank lines: an empty one lacks its cluster, as
  // c1 alone lacks its entry.
  const std::pair<std::string, int> cases[] = {
      {"\n", EINVAL},
      {"c1\r\n", EINVAL},
      {"c1 ****\n", EBADF},
      {"c1 " + Entry("") + "\n", EBADF},
      {"c1 " + Entry("\xff") + "\n", EBADF},
      {Line("c1", std::string(kLargestMark + 1, 'x')), E2BIG},
  };
  for (const auto& [badLine, result] : cases) {
    SetTicket("c1", "old");
    EXPECT_EQ(LoadTickets(Line("c1", "good") + badLine + Line("c2", "late")), result);
    EXPECT_EQ(MarkOf("c1"), "good");
    EXPECT_EQ(MarkOf("c2"), "error 2");
  }
  // Comments are not held to the record's limit: this one is longer and is skipped.
  EXPECT_EQ(LoadTickets("#" + std::string(70'000, 'x') + "\n" +
                        Line("c1", std::string(kLargestMark, 'x'))),
            0);
  EXPECT_EQ(MarkOf("c1").size(), kLargestMark);
}

TEST_F(Stores, AFileThatNeverEndsIsRefusedWithinALongLinesLength) {
  // Well below EndlessZeros::kMost, well above the longest line that holds an entry.
  constexpr size_t kFarMoreThanAnyLine = size_t{2} << 20;
  {
    // The look-up itself loads the user's file, so the refusal shows only as no ticket found, not
    // as E2BIG.
    EndlessZeros usersFile(home_.Path("user"));
    EXPECT_EQ(MarkOf("c1"), "error 2");
    EXPECT_LT(usersFile.Given(), kFarMoreThanAnyLine);
  }
  const std::function<int(const char*)> loads[] = {
      [&](const char* path) { return security_.SetTicketAndKeyFile(ServerKey, path); },
      [&](const char* path) { return security_.SetKeyFile(ServerKey, path); },
      [&](const char* path) { return security_.AddNewVeskServerTicketEntries(path); },
  };
  for (const auto& load : loads) {
    EndlessZeros zeros(home_.Path("endless"));
    EXPECT_EQ(load(zeros.path()), E2BIG);
    EXPECT_LT(zeros.Given(), kFarMoreThanAnyLine);
  }
}

// The limit is on data mappings, counted from what the process has already: a sanitizer's shadow
// is such a mapping too, but reserved before the test starts, so only new growth counts against it.
size_t DataKiB() {
  // stoul skips the blanks after the colon and stops at the unit. Without such a line the result
  // is 0, which the caller treats as a failure.
  std::istringstream status(ReadFile("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmData:")) return std::stoul(line.substr(line.find(':') + 1));
  }
  return 0;
}

TEST_F(Stores, ATicketPathLinkedToDevZeroIsRefusedWithLittleMemory) {
  constexpr size_t kRoomKiB = size_t{256} << 10;
  const std::string link = home_.Path("zeros");
  ASSERT_EQ(symlink("/dev/zero", link.c_str()), 0);
  const size_t dataKiB = DataKiB();
  ASSERT_GT(dataKiB, 0u);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit room = {.rlim_cur = (dataKiB + kRoomKiB) << 10, .rlim_max = RLIM_INFINITY};
    if (setrlimit(RLIMIT_DATA, &room) != 0) _exit(EPERM);
    // The errno travels in the exit status, which keeps 8 bits; E2BIG is 7. _exit runs no
    // destructors, so the temporary directory stays the parent's to remove.
    _exit(security_.SetTicketAndKeyFile(ServerKey, link.c_str()));
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), E2BIG);
}

TEST_F(Stores, UnreadableFilesGiveTheSystemsError) {
  // A directory opens for reading and fails only when read, so the loaders must report an error
  // from either step.
  for (const auto& [path, err] : {std::pair(home_.Path("none"), ENOENT), {home_.path(), EISDIR}}) {
    EXPECT_EQ(security_.SetKeyFile(ServerKey, path.c_str()), err);
    EXPECT_EQ(security_.SetTicketAndKeyFile(ServerKey, path.c_str()), err);
  }
}

TEST_F(Stores, EveryOperationRefusesABadKeyType) {
  Key key;
  TicketAndKey ticket;
  char name[8];
  const std::string empty = home_.Write("empty", "");
  // One value past the end and one below the start: a check of the upper bound alone could let -1
  // through.
  for (const ServerKeyType type : {ServerKeyTypeMax, static_cast<ServerKeyType>(-1)}) {
    EXPECT_EQ(security_.SetKey(type, &key), EINVAL);
    EXPECT_EQ(security_.GetKey(type, &key), EINVAL);
    EXPECT_EQ(security_.SetKeyFile(type, empty.c_str()), EINVAL);
    EXPECT_EQ(security_.SetTicketAndKey(type, "c1", &ticket), EINVAL);
    EXPECT_EQ(security_.SetTicketAndKeyFile(type, empty.c_str()), EINVAL);
    EXPECT_EQ(security_.GetTicketAndKeyForCluster(type, "c1", &ticket), EINVAL);
    EXPECT_EQ(security_.GetTicketAndKeyEntry(type, 0, name, sizeof name, &ticket), EINVAL);
  }
}

TEST_F(Stores, NoMessageShowsABareEntry) {
  security_logLevel = 2;
  const CapturedStderr messages;
  // This entry has no cluster before it, so the sealed key stands where the cluster's name
  // belongs. The message must give only the file and the line, counted with comments, and not that
  // word.
  EXPECT_EQ(LoadTickets("# a key file\n" + kKeyEntry + "\n"), EINVAL);
  EXPECT_EQ(messages.Text(),
            "TicketAndKey file " + home_.Path("tickets") + " parsing failed clusterName line 2\n");
}

TEST_F(Stores, TheFirstLookUpFindsWhatAFailedLoadOfTheUsersFileLeft) {
  // The blank last line makes the load fail, yet the three lines before it stay. The look-up
  // passes over the failure, and the tickets are found under ServerKey, not VizeKey.
  home_.Write("user", Line("c1", "first") + Line("c2", "other") + Line("c1", "later") + "\n");
  EXPECT_EQ(MarkOf("c1"), "later");
  EXPECT_EQ(MarkOf("c2"), "other");
  EXPECT_EQ(MarkOf("c3"), "error 2");
  EXPECT_EQ(MarkOf("c1", VizeKey), "error 2");
}

TEST_F(Stores, TheUsersFileIsTriedOnce) {
  // The file does not exist yet, and even that attempt counts.
  EXPECT_EQ(MarkOf("c1"), "error 2");
  home_.Write("user", Line("c1", "late"));
  EXPECT_EQ(MarkOf("c1"), "error 2");
}

TEST_F(Stores, TheUsersFileIsNotReadOnceATicketWasSet) {
  home_.Write("user", Line("c1", "file"));
  SetTicket("c2", "set");
  EXPECT_EQ(MarkOf("c1"), "error 2");
}

TEST_F(Stores, ListingLoadsTheUsersFileFromALongPath) {
  const std::string folder = std::string(200, 'a') + "/" + std::string(200, 'b');
  const ScopedEnv longPath("VESK_TICKETFILE_LOCATION", home_.Write(folder, Line("c1", "file")));
  EXPECT_EQ(EntryAt(0), "c1=file");
}

TEST_F(Stores, TheUsersFileIsNamedAfterTheEffectiveUidByDefault) {
  const ScopedEnv unset("VESK_TICKETFILE_LOCATION", std::nullopt);
  const std::string expected = "/tmp/veskticket_" + std::to_string(geteuid());
  char path[64];
  EXPECT_EQ(security_.GetUserTicketAndKeyFileLocation(path, expected.size()), E2BIG);
  ASSERT_EQ(security_.GetUserTicketAndKeyFileLocation(path, expected.size() + 1), 0);
  EXPECT_EQ(path, expected);
}

TEST_F(Stores, TicketsAreListedNewestFirstAndReplacedInPlace) {
  SetTicket("c1", "old");
  EXPECT_EQ(MarkOf(nullptr), "error 2");
  // A null cluster is a name of its own: it does not match the empty string, though a listing
  // shows it as empty.
  SetTicket(nullptr, "nameless");
  SetTicket("c1", "new");
  EXPECT_EQ(MarkOf(nullptr), "nameless");
  EXPECT_EQ(MarkOf(""), "error 2");
  EXPECT_EQ(MarkOf("C1"), "error 2");

  EXPECT_EQ(EntryAt(0), "=nameless");
  // c1 keeps index 1 with its new mark, as replacing does not make it the newest. Its name needs
  // three bytes with the null; two give E2BIG, 7.
  EXPECT_EQ(EntryAt(1, /*nameRoom=*/3), "c1=new");
  EXPECT_EQ(EntryAt(1, /*nameRoom=*/2), "error 7");
  EXPECT_EQ(EntryAt(2), "error 2");
  EXPECT_EQ(EntryAt(-1), "error 2");
}

TEST_F(Stores, AFileOfManyClustersKeepsEachOnceInTheOrderFirstNamed) {
  constexpr int kClusters = 300;
  constexpr int kRepeatEvery = 3;
  std::string content;
  for (int i = 0; i < kClusters; ++i)
    content += Line("c" + std::to_string(i), "a" + std::to_string(i));
  for (int i = 0; i < kClusters; i += kRepeatEvery) {
    content += Line("c" + std::to_string(i), "b" + std::to_string(i));
  }
  content += Line("C1", "upper");
  ASSERT_EQ(LoadTickets(content), 0);
  // The same content loaded both ways shows the difference: SetTicketAndKeyFile lets the later
  // line win, this one keeps the first, even among lines of one file.
  ASSERT_EQ(security_.AddNewVeskServerTicketEntries(home_.Write("server", content).c_str()), 0);

  for (int i = 0; i < kClusters; ++i) {
    const std::string name = "c" + std::to_string(i);
    const std::string later = (i % kRepeatEvery == 0 ? "b" : "a") + std::to_string(i);
    EXPECT_EQ(MarkOf(name.c_str()), later) << "the later line replaces the earlier";
    EXPECT_EQ(MarkOf(name.c_str(), VizeKey), "a" + std::to_string(i)) << "known ones are skipped";
    // Newest first with C1 at 0: c299 is at 1 and c0 at 300, so the repeated lines moved nothing.
    EXPECT_EQ(EntryAt(kClusters - i), name + "=" + later);
  }
  EXPECT_EQ(EntryAt(0), "C1=upper");
  EXPECT_EQ(MarkOf("C1", VizeKey), "upper");
  EXPECT_EQ(EntryAt(kClusters + 1), "error 2");
}

// Each line of a file looks for its cluster among those before it.
TEST_F(Stores, AClusterIsFoundWithoutComparingTheOthersOfItsFile) {
  constexpr int kClusters = 2000;
  // Names are hashed under a secret, so they fill the buckets as at random: more than 13 of 2000
  // in one of as many buckets comes about twice in 10^8 runs.
  constexpr size_t kMostCompared = 13;
  const std::string prefix = "cluster.of.one.region.";
  std::string content;
  for (int i = 0; i < kClusters; ++i)
    content += Line(prefix + std::to_string(i), std::to_string(i));
  TicketAndKeyStore store;
  ASSERT_EQ(store.SetTicketAndKeyFile(ServerKey, home_.Write("many", content).c_str()), 0);
  EXPECT_LE(store.LongestSearchForTest(ServerKey), kMostCompared);
  TicketAndKey ticket;
  ASSERT_EQ(store.GetTicketAndKeyForCluster(ServerKey, (prefix + "1999").c_str(), &ticket), 0);
  EXPECT_EQ(ticket.encryptedticket(), "1999");
}

TEST_F(Stores, NewServerTicketsSpareKnownClustersAndTheUsersFile) {
  const auto add = [&](const std::string& content) {
    return security_.AddNewVeskServerTicketEntries(home_.Write("server", content).c_str());
  };
  home_.Write("user", Line("c1", "user"));
  ASSERT_EQ(add(Line("c1", "kept")), 0);
  // c1 is known, so its text is not even decoded; otherwise the word unread would end the load
  // with an error before c2.
  ASSERT_EQ(add("c1 unread\n" + Line("c2", "added")), 0);
  EXPECT_EQ(MarkOf("c1", VizeKey), "kept");
  EXPECT_EQ(MarkOf("c2", VizeKey), "added");
  // Adding does not count as setting a ticket, so the user's file is still loaded at this look-up.
  EXPECT_EQ(MarkOf("c1", ServerKey), "user");
}

}  // namespace
}  // namespace vesk::fs
