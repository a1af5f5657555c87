import com.vesk.fs.jni.JNIFileStatus;
import com.vesk.fs.jni.VeskClient;
import java.util.Arrays;

final class NamespaceCases {
  static final String LONGEST_FID = "4294967295.4294967295.4294967295";

  static JNIFileStatus[] list(Session s, String path) {
    return s.natives.readdirplus(s.client, path, false, false, false, null, s.fresh(), null);
  }

  static String[] paths(JNIFileStatus[] entries) {
    return Arrays.stream(entries).map(JNIFileStatus::path).toArray(String[] ::new);
  }

  static int mkdirs(Session s, String path) {
    return s.natives.mkdirs(s.client, path, 0, 0755, true, 0, s.fresh(), true, true, null);
  }

  static int remove(Session s, String path, boolean recursive) {
    return s.natives.remove(s.client, path, recursive, s.fresh(), null);
  }

  static int rename(Session s, String from, String to) {
    return s.natives.rename(s.client, from, to, s.fresh(), null);
  }

  static int symlink(Session s, String target, String path) {
    s.natives.createSymlink(s.client, target, path, true, 0, 0755, 0, s.fresh(), null);
    return s.last.error;
  }

  static int setattr(Session s, String path, int mask, String user, int mode, String compression) {
    return s.natives.setattr(s.client, path, mask, user, null, 5000, 7000, mode, (short) 0, true,
        compression, 0, false, s.fresh(), null);
  }

  static void listsALargeDirectory(String count) throws Exception {
    Session s = new Session();
    JNIFileStatus[] entries = list(s, "/d");
    Check.equal(entries.length, Integer.parseInt(count) + 1);
    for (int i = 0; i < entries.length - 1; i++) {
      Check.equal(entries[i].path(), "/d/" + (100_000 + i));
    }
    Check.equal(entries[0].fid(), LONGEST_FID);
    Check.equal(entries[entries.length - 1].symlinkTarget(), "/target");
    s.expect(mkdirs(s, "/new"), 0, 0);
    Check.equal(s.last.fid, LONGEST_FID);
  }

  static void describesEntries() throws Exception {
    Session s = new Session();
    JNIFileStatus file = s.stat("/d/f");
    Check.equal(new Object[] {file.length(), file.isDirectory(), file.isTable(), file.mode(),
                    file.owner(), file.group(), file.chunkSize(), file.compression(),
                    file.canCompress(), file.wireSecurityEnabled(), file.authority(), file.path()},
        new Object[] {3L, false, false, (short) 0640, "root", "54321", 1L << 20, "lz4", true, false,
            Session.AUTHORITY, "/d/f"});
    Check.that(s.stat("/table").isTable());
    Check.equal(s.stat("/mnt").volumeName(), "volume");
    Check.equal(list(s, "/mnt").length, 0);

    s.close(s.open("/d/link")); // Must not make the path stand for the target.
    JNIFileStatus link = s.natives.getattr(s.client, "/d/link", true, "other", null, null);
    Check.equal(new String[] {link.symlinkTarget(), link.path(), link.authority()},
        new String[] {"/d/f", "/vesk/standin//d/link", "other"});

    String byFid = "/.vesk::fid::" + s.stat("/d").fid();
    Check.equal(paths(list(s, byFid)), new String[] {byFid + "/f", byFid + "/link"});
    Check.equal(list(s, byFid)[1].symlinkTarget(), "/d/f");
    Check.equal(paths(list(s, "/d/")), new String[] {"/d/f", "/d/link"});
    s.expect(list(s, "/".repeat(4090) + "d"), null, 22);
  }

  static void namesSurviveBothEncodings() throws Exception {
    Session s = new Session();
    String smiley = "\ud83d\ude00";
    s.expect(mkdirs(s, "/java/" + smiley + "\0\u00e9"), 0, 0);
    Check.equal(paths(list(s, "/java")), new String[] {"/java/" + smiley + "\0\u00e9"});
    Check.equal(paths(list(s, "/c")),
        new String[] {"/c/1" + smiley + "\u20acz", "/c/2\ufffdz\ufffd\ufffd", "/c/3\ufffd\ufffd"});
  }

  static void refusesBadPaths() throws Exception {
    Session s = new Session();
    Harness.pause("attached");
    for (String path : new String[] {"", "relative"}) {
      s.expect(mkdirs(s, path), 22, 22);
      s.expect(rename(s, path, "/d"), 22, 22);
      s.expect(rename(s, "/d", path), 22, 22);
      Check.equal(symlink(s, "/d", path), 22);
    }
    for (String path : new String[] {"", "relative", "/", "/d/", "/d/.", "/d/sub/.."}) {
      s.expect(remove(s, path, true), 22, 22);
    }
    for (String name : new String[] {"", ".", "..", "d/", "d/sub/.."}) {
      s.expect(s.natives.removeFid(s.client, "1.2.3", name, s.fresh(), null), 22, 22);
    }
    s.expect(mkdirs(s, null), 22, 22);
    s.expect(remove(s, null, false), -1, 22);
    s.expect(rename(s, "/d", null), -1, -1);
    s.expect(list(s, null), null, 22);
    s.expect(s.stat(null), null, 0);
    s.expect(s.stat(""), null, 22);
    s.expect(s.natives.readlink(s.client, null, s.fresh()), null, 0);
    s.expect(setattr(s, null, 0, null, -1, null), -1, 0);
    s.expect(setattr(s, "/d", VeskClient.COMPRESSOR, null, -1, "gzip"), -1, -1);
    s.expect(setattr(s, "/d", VeskClient.USER, "no such user", -1, null), 22, 22);
  }

  static void removesAndRenames() throws Exception {
    Session s = new Session();
    String root = s.stat("/").fid();
    s.expect(s.natives.removeFid(s.client, root, "link", s.fresh(), null), 20, 20);
    s.expect(remove(s, "/d", false), 39, 39);
    s.expect(remove(s, "/link/gone", false), 0, 0);
    s.expect(rename(s, "/link/f", "/link/g"), 0, 0);
    s.expect(rename(s, "/d/g", "/d/sub"), 0, 0);
    s.expect(s.stat("/d/g"), null, 2);
    s.expect(remove(s, "/link", true), 0, 0);
    s.expect(s.natives.removeFid(s.client, root, "d/sub/deep", s.fresh(), null), 0, 0);
    s.expect(remove(s, "/tree", true), 0, 0);
    s.expect(s.natives.removeFid(s.client, s.stat("/full").fid(), null, s.fresh(), null), 0, 0);
  }

  static String mkdirsFid(Session s, String parent, String names) {
    return s.natives.mkdirsFid(s.client, parent, names, 0, 0755, true, 0, s.fresh(), null);
  }

  static void makesDirectoriesAndLinks() throws Exception {
    Session s = new Session();
    String root = s.stat("/").fid();
    s.expect(mkdirs(s, "/x"), 0, 0);
    String x = s.last.fid;
    s.expect(mkdirsFid(s, root, "x/"), x, 0);
    String y = mkdirsFid(s, root, "x/y");
    Check.equal(s.stat("/x/y").fid(), y);
    s.expect(mkdirsFid(s, root, "f/x"), null, 17);
    s.expect(
        s.natives.mkdirs(s.client, "/a/b", 0, 0755, true, 0, s.fresh(), false, false, null), 2, 2);

    Check.equal(symlink(s, "/x", "/top"), 0);
    Check.equal(symlink(s, "/x", "/top"), 17);
    Check.equal(symlink(s, "/f", "/new/link"), 0);
    s.expect(s.natives.readlink(s.client, "/new/link", s.fresh()), "/f", 0);
    Harness.pause("linked");
    s.expect(s.natives.readlink(s.client, "/top", s.fresh()), "", 0);
  }

  static void changesAttributes() throws Exception {
    Session s = new Session();
    s.expect(setattr(s, "/link", VeskClient.MODE, null, 0600, null), 0, 0);
    s.expect(setattr(s, "/link", VeskClient.MTIME | VeskClient.ATIME, null, -1, null), 0, 0);
    s.expect(setattr(s, "/f", VeskClient.GROUP, null, -1, null), 22, 22);
    int byFid = VeskClient.PATH_IS_FID | VeskClient.COMPRESSOR;
    s.expect(setattr(s, s.stat("/d").fid(), byFid, null, -1, "zlib"), 0, 0);

    Check.equal(s.stat("/f").mode(), 0600);
    Check.that(s.stat("/f").mtime() != 5000);
    Check.equal(s.stat("/link").mtime(), 5000);
    Check.equal(s.stat("/link").atime(), 7000);
    Check.equal(s.stat("/d").compression(), "zlib");
  }

  static void expectTrail(Session s, String trail) {
    s.expect(s.last.trailpath, "/vesk/other/d" + trail, VeskClient.CROSS_CLUSTER);
  }

  static void reportsTrailsIntoAnotherCluster() throws Exception {
    Session s = new Session();
    mkdirs(s, "/lnk/a");
    expectTrail(s, "/a");
    remove(s, "/lnk/a/b", false);
    expectTrail(s, "/a/b");
    rename(s, "/lnk/a", "/f");
    expectTrail(s, "/a");
    rename(s, "/f", "/lnk/a/b");
    expectTrail(s, "/a");
    symlink(s, "/f", "/lnk/a");
    expectTrail(s, "/a");
    list(s, "/lnk");
    expectTrail(s, "");
    s.natives.open(s.client, "/lnk/a", 0, s.fresh(), null);
    expectTrail(s, "/a");
  }

  /** Before the step the test replaces /d, whose old id this client has just cached. */
  static void afterReplacement(Session s, Runnable step) {
    s.expect(list(s, "/d") != null, true, 0);
    Harness.pause("cached");
    step.run();
    Check.equal(s.last.error, 0);
  }

  static void survivesAStalePath() throws Exception {
    Session s = new Session();
    afterReplacement(s, () -> list(s, "/d"));
    afterReplacement(s, () -> mkdirs(s, "/d/new"));
    afterReplacement(s, () -> s.create("/d/new"));
    afterReplacement(s, () -> symlink(s, "/f", "/d/new"));
    afterReplacement(s, () -> remove(s, "/d/f", false));
    afterReplacement(s, () -> rename(s, "/d/f", "/d/g"));
    afterReplacement(s, () -> rename(s, "/f", "/d/g"));
    afterReplacement(s, () -> setattr(s, "/d", VeskClient.MODE, null, 0777, null));
    Harness.pause("done");
    s.expect(list(s, "/d"), null, 2);
  }

  static void managesVolumes(String volumeId, String rootCid) throws Exception {
    Session s = new Session();
    VeskClient n = s.natives;
    Check.equal(n.mountVolume(s.client, "volume", "mnt", null, null, 0755), -1);
    Check.equal(n.mountVolume(s.client, "volume", "/d/mnt", "no such user", null, 0755), -1);
    Check.equal(n.mountVolume(s.client, "volume", "/none/mnt", null, null, 0755), 2);
    Check.equal(n.mountVolume(s.client, "volume", "/d/mnt", null, null, 0755), 0);
    JNIFileStatus top = s.stat("/d/mnt"), d = s.stat("/d");
    Check.equal(top.cid(), Integer.parseInt(rootCid));
    Check.equal(n.getMountPath(s.client, null, d.cid(), d.cinum(), d.uniq(), null), "/d");
    Check.equal(n.getMountPath(s.client, null, d.cid(), 9999, 1, null), null);

    Check.equal(n.createVolLink(s.client, "volume", "link", true, false, null), -1);
    Check.equal(n.createVolLink(s.client, "volume", "/link", true, false, null), 0);
    Check.equal(s.stat("/link").fid(), top.fid());
    Check.equal(n.deleteVolLink(s.client, "/none/link", null), -1);
    Check.equal(n.deleteVolLink(s.client, "/link", null), 0);
    s.expect(s.stat("/link"), null, 2);

    int id = Integer.parseInt(volumeId);
    Check.equal(n.createSnapshot(s.client, "volume", id, top.cid(), null, false, null, null), -1);
    Check.equal(n.createSnapshot(s.client, "volume", id, top.cid(), "s", false, null, null), 0);
    Check.equal(n.createSnapshot(s.client, "volume", id, top.cid(), "s", false, null, null), 17);

    // A mount path without a "/" names the entry of its text after the first character.
    Check.equal(n.mountVolume(s.client, "volume", "/d/3", null, null, 0755), 0);
    Check.equal(n.mountVolume(s.client, "volume", "/d/4", null, null, 0755), 0);
    for (String[] unmount :
        new String[][] {{"", "-1"}, {"/d/mnt", "0"}, {"m3", "0"}, {"\u00e94", "0"}}) {
      Check.equal(
          n.unmountVolume(s.client, "volume", unmount[0], null, d.cid(), d.cinum(), d.uniq(), null),
          Integer.parseInt(unmount[1]));
    }
    s.expect(s.stat("/d/mnt"), null, 2);
    s.expect(s.stat("/d/3"), null, 2);
    s.expect(s.stat("/d/4"), null, 2);
  }
}
