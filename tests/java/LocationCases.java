import com.vesk.fs.Clusters;
import com.vesk.fs.jni.JNIBlockLocation;
import com.vesk.fs.jni.JNIFsStatus;
import com.vesk.fs.jni.VeskClient;
import java.util.Arrays;
import java.util.stream.LongStream;

final class LocationCases {
  static final long PRIMARY = 65536, CHUNK = 256 << 20, SIZE = 4 * CHUNK;

  static JNIBlockLocation[] blocks(Session s, String path, long start, long len, boolean primary) {
    return s.natives.getBlockInfo(s.client, path, start, len, primary, true, s.fresh());
  }

  static long[] lengths(JNIBlockLocation[] blocks) {
    return Arrays.stream(blocks).mapToLong(JNIBlockLocation::length).toArray();
  }

  /** Chunk 2 of /f is a hole. */
  static void locatesBlocks(String firstFilelet) throws Exception {
    Session s = new Session();
    JNIBlockLocation[] five = blocks(s, "/f", 0, SIZE, true);
    Check.equal(lengths(five), new long[] {PRIMARY, CHUNK - PRIMARY, CHUNK, CHUNK, CHUNK});
    Check.equal(five[0].cinum(), s.stat("/f").cinum());
    Check.equal(five[4].offset(), 3 * CHUNK);
    Check.that(five[4].diskBlocks() > 0);
    Check.equal(five[3].cid(), 0);
    Check.equal(five[3].names(), five[0].names());
    Check.that(five[1].names()[0].startsWith(five[1].hosts()[0] + ":"));
    Check.equal(five[1].master(), s.natives.getServerForCid(s.client, five[1].cid(), null));

    JNIBlockLocation[] four = blocks(s, "/f", 0, Long.MAX_VALUE, false);
    Check.equal(lengths(four), new long[] {CHUNK, CHUNK, CHUNK, CHUNK});
    Check.equal(four[0].cid() + "." + four[0].cinum(), firstFilelet);
    Check.equal(lengths(blocks(s, "/f", CHUNK - 1, 2, false)), new long[] {1, 1});
    Check.equal(lengths(blocks(s, "/small", 1, 100, false)), new long[] {100});
    Check.equal(blocks(s, "/", 0, 1, false).length, 1);

    s.expect(blocks(s, "/f", SIZE, 1, false), null, 0);
    s.expect(blocks(s, "/f", 5, 0, false), null, 0);
    s.expect(blocks(s, "/f", 5, -1, false), null, 0);
    s.expect(blocks(s, "/f", -1, 1, false), null, 22);
    s.expect(blocks(s, "/none", 0, 1, false), null, 2);
  }

  static void keepsTheBlocksBeforeAFailure() throws Exception {
    Session s = new Session();
    JNIBlockLocation[] blocks = blocks(s, "/f", 0, SIZE, true);
    s.expect(blocks[0].length(), PRIMARY, 13);
    Check.equal(blocks[1], null);
  }

  static void asksTheVize(String firstServer) throws Exception {
    Session s = new Session();
    int cid = s.stat("/").cid();
    long server = Clusters.pack(firstServer);
    Check.that(LongStream.of(VeskClient.getFidServers(s.client, cid)).anyMatch(p -> p == server));
    Check.equal(VeskClient.getFidServers(s.client, 7), null);
    s.expect(s.natives.getServerForCid(s.client, 7, s.fresh()), null, -1);
    Check.that(s.natives.getContainerInfo(s.client, new int[] {cid}, null, null).length > 2);
    s.expect(s.natives.getContainerInfo(s.client, null, s.fresh(), null), null, 22);
    Check.equal(s.natives.getStatus(s.client), new JNIFsStatus(3 << 20, 1 << 20, 2 << 20));

    Harness.pause("attached");
    Check.equal(VeskClient.getZkConnectString(s.client, true), "old");
    Check.equal(VeskClient.getZkConnectString(s.client, false), "new");
    Check.equal(VeskClient.getZkConnectString(s.client, true), "new");
  }
}
