import com.vesk.fs.jni.InodeAttributes;
import com.vesk.fs.jni.Page;
import com.vesk.fs.jni.SecondaryFid;
import com.vesk.fs.jni.VeskClient;
import java.nio.ByteBuffer;
import java.util.Arrays;
import java.util.function.Consumer;

final class DataCases {
  static final byte GUARD = 0x5a;

  /** Bytes that compress, and that differ from block to block. */
  static byte[] sample(int length) {
    byte[] bytes = new byte[length];
    for (int i = 0; i < length; i++) bytes[i] = (byte) (i / 16 % 251);
    return bytes;
  }

  /** Reads a range into pages whose other bytes must stay as they are. */
  static void expectRange(Session s, long file, byte[] contents, int offset, int length) {
    Page[] pages = Page.covering(offset, length);
    for (Page page : pages) {
      for (int i = 0; i < Page.SIZE; i++) page.bbuf.put(i, GUARD);
    }
    int count = s.read(file, pages);
    Check.equal(count < 0 ? ~count : count, length);
    Check.equal(
        Page.contents(pages, length), Arrays.copyOfRange(contents, offset, offset + length));
    for (Page page : pages) {
      for (int i = 0; i < Page.SIZE; i++) {
        boolean valid = i >= page.validStart && i < page.validStart + page.validLen;
        Check.that(valid || page.bbuf.get(i) == GUARD);
      }
    }
    Page.closeAll(pages);
  }

  static void readsItsOwnWrites(String route) throws Exception {
    Check.equal(
        VeskClient.init(512, null, route.equals("remote"), true, 0, null, 0, 0, 0, 0, 0), 0);
    Session s = new Session();
    byte[] contents = sample((1 << 20) + 100);
    long file = s.create("/d/f");
    Check.equal(s.write(file, 0, contents), 0);
    expectRange(s, file, contents, (1 << 20) + 10, 10); // Ends inside the buffer that is open.
    expectRange(s, file, contents, 0, contents.length);
    expectRange(s, file, contents, 100, 300_000);
    expectRange(s, file, contents, 9 * Page.SIZE + 100, 50);
    Check.equal(s.read(file, Page.covering(0, contents.length + 20_000)), -1048677);
    Check.equal(s.read(file, Page.covering(contents.length, 10)), -1);

    InodeAttributes attributes = new InodeAttributes();
    Check.equal(VeskClient.getAttrs(s.client, file, attributes), contents.length);
    Check.equal(attributes.chunksize, 256 << 10);
    Check.equal(attributes.filePtr, file);
    Check.equal(s.close(file), 0);
  }

  static Page page(long offset, int length) {
    return Page.covering(offset, length)[0];
  }

  static void runsEndAtGaps() throws Exception {
    Session s = new Session();
    long file = s.create("/f");
    Page[] written = {Page.holding(0, new byte[] {'a', 'b'})[0],
        Page.holding(2, new byte[] {'c'})[0], Page.holding(Page.SIZE + 1, new byte[] {'d'})[0]};
    Check.equal(VeskClient.writeRPC(s.client, file, written, 0, false, null), 0);
    Check.equal(VeskClient.writeRPC(s.client, file, new Page[0], 0, true, null), 0);
    Harness.pause("flushed");

    Page[] read = {page(0, 1), page(1, 2), page(Page.SIZE, 2), null, page(0, 1)};
    int count = s.read(file, read);
    Check.equal(count < 0 ? ~count : count, 5);
    Check.equal(Page.contents(read, 5), new byte[] {'a', 'b', 'c', 0, 'd'});
    Check.equal(VeskClient.adviseFile(s.client, file, 1, 0, 10), 0);
    Check.equal(VeskClient.adviseFile(s.client, file, 0, 0, 10), 0);
  }

  static void expectRefused(Session s, long file, Consumer<Page> fault) {
    Page[] pages = {page(0, 500)};
    fault.accept(pages[0]);
    Check.equal(s.read(file, pages), VeskClient.READ_FAILED);
    Check.equal(VeskClient.writeRPC(s.client, file, pages, 0, true, null), -22);
  }

  static void refusesBadPagesAndHandles() throws Exception {
    Session s = new Session();
    long file = s.open("/f");
    expectRefused(s, file, p -> p.validStart = 8000);
    expectRefused(s, file, p -> p.validStart = -1);
    expectRefused(s, file, p -> p.validStart = Integer.MAX_VALUE);
    expectRefused(s, file, p -> p.validLen = -1);
    expectRefused(s, file, p -> p.pageId = -1);
    expectRefused(s, file, p -> p.pageId = Long.MAX_VALUE);
    expectRefused(s, file, p -> p.bbuf = null);
    expectRefused(s, file, p -> p.bbuf = ByteBuffer.allocate(Page.SIZE));
    expectRefused(s, file, p -> p.bbuf = ByteBuffer.allocateDirect(499));
    Check.equal(VeskClient.writeRPC(s.client, file, new Page[1], 0, true, null), -22);
    Check.equal(s.read(file, new Page[0]), 0);
    Check.equal(s.read(file, new Page[1]), 0);
    Check.equal(s.read(file, (Page[]) null), 0);
    Check.equal(s.close(file), 0);

    Check.equal(s.read(0, page(0, 1)), 0);
    Check.equal(s.write(0, 0, new byte[1]), -22);
    Check.equal(VeskClient.flushJniBuffers(s.client, 0, 0), -22);
    Check.equal(VeskClient.adviseFile(s.client, 0, 0, 0, 0), -22);
    Check.equal(VeskClient.getAttrs(s.client, 0, new InodeAttributes()), -1);
    Check.equal(s.close(0), 0);
  }

  static void pagesOutlastTheSharedPool() throws Exception {
    Session s = new Session();
    Page page = new Page();
    Check.equal(page.allocateByteBuf(Page.SIZE + 1, false), 22);
    Check.equal(page.allocateByteBuf(-1, false), 22);
    Check.equal(page.allocateByteBuf(100, false), 0);
    Check.equal(page.allocateByteBuf(200, false), 0);
    Check.equal(page.bbuf.capacity(), 100);
    Check.equal(page.decompress(), 38);
    Check.equal(page.releaseMemory(ByteBuffer.allocate(1), true), 0);

    // More than the pool has. Had a heap page then gone to the pool, the local write would fail.
    byte[] contents = sample(600 * Page.SIZE);
    Page.closeAll(Page.holding(0, contents));
    long file = s.create("/f");
    Check.equal(s.write(file, 0, contents), 0);
    expectRange(s, file, contents, 0, contents.length);
    Check.equal(s.close(file), 0);
  }

  /** Whether a byte put at {@code i} of {@code a} shows at {@code j} of {@code b}. */
  static boolean share(ByteBuffer a, int i, ByteBuffer b, int j) {
    a.put(i, (byte) 1);
    b.put(j, (byte) 2);
    return a.get(i) == 2;
  }

  static Page lent(boolean inShm) {
    Page page = new Page();
    Check.equal(page.allocateByteBuf(Page.SIZE, inShm), 0);
    return page;
  }

  static void takesBackOnlyPagesThatAreOut() throws Exception {
    Check.equal(Session.init(null), 0);
    ByteBuffer foreign = ByteBuffer.allocateDirect(Page.SIZE);
    Check.equal(new Page().releaseMemory(foreign, false), 0);
    boolean javasOwn = share(lent(false).bbuf, 0, foreign, 0);

    Page released = lent(false);
    Check.equal(released.releaseMemory(released.bbuf, false), 0);
    Check.equal(released.releaseMemory(released.bbuf, false), 0);
    boolean releasedTwice = share(lent(false).bbuf, 0, lent(false).bbuf, 0);

    Page shared = lent(true);
    Check.equal(shared.releaseMemory(shared.bbuf.slice(100, 200), true), 0);
    boolean slice = share(lent(true).bbuf, 0, shared.bbuf, 100);
    Check.equal(new boolean[] {javasOwn, releasedTwice, slice}, new boolean[3]);
  }

  static void reportsFailedWrites() throws Exception {
    Session s = new Session();
    long flushed = s.create("/flushed"), closed = s.create("/closed");
    Check.equal(s.write(flushed, 0, new byte[100]), 0);
    Check.equal(VeskClient.flushJniBuffers(s.client, flushed, 10), -28);
    Check.equal(s.write(flushed, 100, new byte[100]), -28);
    Check.equal(s.close(flushed), -28);
    Check.equal(s.write(closed, 0, new byte[100]), 0);
    Check.equal(s.close(closed), -28);
  }

  static long create(Session s, String path, boolean append, boolean overwrite) {
    return s.natives.create(
        s.client, path, 0, 0644, true, append, overwrite, (short) 0, 0, false, s.fresh(), null);
  }

  static void createMeetsWhatExists() throws Exception {
    Session s = new Session();
    s.expect(create(s, "/d/f", false, true), 0L, 13);
    s.expect(create(s, "/d/f", false, false), 0L, 17);
    s.expect(create(s, "/d", true, true), 0L, 17);
    s.expect(create(s, "/missing/f", false, false), 0L, 2);
    s.expect(create(s, "relative", false, false), 0L, 22);
    s.expect(create(s, "/lnk/a/f", false, false), 0L, 136);
    Check.equal(s.last.trailpath, "/vesk/other/d/a/f");
    s.expect(s.natives.open(s.client, "/d", 0, s.fresh(), null), null, 22);

    long kept = create(s, "/d/f", true, false);
    s.expect(VeskClient.getAttrs(s.client, kept, new InodeAttributes()), 3L, 17);
    long emptied = create(s, "/d/f", true, true);
    s.expect(VeskClient.getAttrs(s.client, emptied, new InodeAttributes()), 0L, 17);
  }

  static void opensAndCreatesByFid() throws Exception {
    Session s = new Session();
    String dir = s.stat("/d").fid();
    long file = s.natives.createFid(s.client, dir, "old/new/f", 0, 0755, 0, s.fresh(), null);
    s.expect(s.write(file, 0, new byte[] {'x'}), 0, 0);
    Check.equal(s.close(file), 0);
    s.expect(s.natives.createFid(s.client, dir, "only/", 0, 0755, 0, s.fresh(), null), 0L, 0);
    for (String taken : new String[] {"only/", "f", "f/g"}) {
      s.expect(s.natives.createFid(s.client, dir, taken, 0, 0755, 0, s.fresh(), null), 0L, 17);
    }

    s.expect(s.natives.openFid(s.client, "1.2", "f", null, s.fresh(), null), null, 22);
    s.expect(s.natives.openFid(s.client, dir, "none", null, s.fresh(), null), null, 2);
    long[] servers = VeskClient.getFidServers(s.client, s.stat("/d").cid());
    InodeAttributes byName = s.natives.openFid(s.client, dir, "f", servers, null, null);
    Check.equal(byName.filesize, 3);
    Check.equal(s.close(byName.filePtr), 0);

    String fid = byName.cid + "." + byName.cinum + "." + byName.uniq;
    InodeAttributes byFid =
        s.natives.openFidWithParams(s.client, fid, null, byName.chunksize, 3, null, null);
    expectRange(s, byFid.filePtr, "old".getBytes(), 0, 3);
  }

  /** Reports errors, but has no room for a handle. */
  static final class ErrorWithoutHandle {
    int error;
    String trailpath, fid;
  }

  /** {@code grown} is the file's length after the pause, which an inode left open never learns. */
  static void readsByNameWithoutKeepingWhatItCannotHandOver(String grown) throws Exception {
    Session s = new Session();
    String dir = s.stat("/d").fid(), self = s.stat("/d/f").fid();
    int count = VeskClient.readRPC(
        s.client, 0, new Page[] {page(0, 3)}, null, dir, null, "f", new ErrorWithoutHandle(), null);
    Check.equal(count, 3);
    Harness.pause("read");

    int length = Integer.parseInt(grown);
    InodeAttributes opened = new InodeAttributes();
    count = VeskClient.readRPC(
        s.client, 0, Page.covering(0, length), null, self, null, null, null, opened);
    Check.equal(count < 0 ? ~count : count, length);
    Check.equal(opened.filesize, (long) length);
    Check.equal(s.close(opened.filePtr), 0);
  }

  /** Whatever size the server gave the file that the read opened, Java can close it. */
  static void handsOverTheFileOfAReadByIdWhateverItsSize(String fid, String length)
      throws Exception {
    Session s = new Session();
    InodeAttributes opened = new InodeAttributes();
    VeskClient.readRPC(s.client, 0, Page.covering(0, Integer.parseInt(length)), null, fid, null,
        null, null, opened);
    Check.equal(opened.filePtr != 0, true);
    Check.equal(s.close(opened.filePtr), 0);
  }

  static void readsByName() throws Exception {
    Session s = new Session();
    byte[] contents = sample(200_000);
    long file = s.create("/d/f");
    s.write(file, 0, contents);
    s.close(file);

    String dir = s.stat("/d").fid(), self = s.stat("/d/f").fid();
    for (int offset : new int[] {0, 65_000, 100_000}) {
      for (String[] name : new String[][] {{dir, "f"}, {self, null}}) {
        Page[] pages = Page.covering(offset, 10_000);
        SecondaryFid hint = new SecondaryFid();
        hint.offset = 0; // As if it said that chunk 0 is a hole.
        InodeAttributes opened = new InodeAttributes();
        Check.equal(
            VeskClient.readRPC(s.client, 0, pages, hint, name[0], null, name[1], s.fresh(), opened),
            10_000);
        Check.equal(
            Page.contents(pages, 10_000), Arrays.copyOfRange(contents, offset, offset + 10_000));
        Check.equal(hint.cid != 0, offset != 0);
        Check.equal(opened.filesize, contents.length);
        Check.equal(opened.filePtr, s.last.fileptr);
        Check.equal(s.close(opened.filePtr), 0);
      }
    }
    Page[] pages = {page(0, 1)};
    Check.equal(VeskClient.readRPC(s.client, 0, pages, null, dir, null, "none", null, null),
        VeskClient.READ_FAILED);
  }
}
