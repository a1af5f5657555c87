import static com.vesk.fs.jni.Cell.bytes;

import com.vesk.fs.jni.VeskClient;
import com.vesk.fs.jni.VeskTableTools;
import com.vesk.fs.jni.VeskUserInfo;
import java.util.HexFormat;

/** Tables, their families and their tablets; see table_admin_test.cc. */
final class TableAdminCases {
  static final int EPERM = 1, ENOENT = 2, EACCES = 13, EEXIST = 17, EINVAL = 22;
  static final byte[] EMPTY = {}, NOT_A_MESSAGE = {(byte) 0xff};
  /** A TableAttr, and a ColumnFamilyAttr. */
  static final byte[] REGIONS_OF_77_MB = {0x18, 77}, SEVEN_VERSIONS = {0x0a, 2, 0x18, 7};

  static void show(String step, byte[] message) {
    Harness.pause(step, HexFormat.of().formatHex(message));
  }

  static void expectCreate(
      Session s, int error, String path, String owner, byte[] attr, byte[] aces, byte[][] keys) {
    s.expect(s.natives.createtable(
                 s.client, path, owner, attr, aces, 0644, keys, error != 0, s.fresh(), null),
        null, error);
  }

  static void creates() throws Exception {
    Session s = new Session();
    for (String path : new String[] {null, "t", "/", "/file/t"}) {
      expectCreate(s, EINVAL, path, null, EMPTY, EMPTY, null);
    }
    expectCreate(s, ENOENT, "/none/t", null, EMPTY, EMPTY, null);
    expectCreate(s, EPERM, "/t", "no such user", EMPTY, EMPTY, null);
    for (byte[] bad : new byte[][] {null, NOT_A_MESSAGE}) {
      expectCreate(s, EINVAL, "/t", null, bad, EMPTY, null);
      expectCreate(s, EINVAL, "/t", null, EMPTY, bad, null);
    }
    expectCreate(s, EINVAL, "/t", null, EMPTY, EMPTY, new byte[][] {bytes("a"), null});
    expectCreate(s, VeskClient.CROSS_CLUSTER, "/away/t", null, EMPTY, EMPTY, null);
    Check.equal(s.last.trailpath, "/vesk/other/d/t");
    s.expect(
        s.natives.opentable(s.client, "/away/t", s.fresh(), null), 0L, VeskClient.CROSS_CLUSTER);
    Check.equal(s.last.trailpath, "/vesk/other/d/t");
    s.expect(s.natives.opentable(s.client, "/file", s.fresh(), null), 0L, EINVAL);
    Harness.pause("refused");

    String master = s.natives.createtable(
        s.client, "/t", null, REGIONS_OF_77_MB, EMPTY, 0640, null, true, s.fresh(), null);
    Check.that(master.matches("n{100}:\\d+"));
    expectCreate(s, EEXIST, "/t", null, EMPTY, EMPTY, null);
    Harness.pause("plain");
    expectCreate(s, 0, "/crafted", null, EMPTY, EMPTY, new byte[0][]);
    show("attributes", s.natives.gettableattr(s.client, "/t", null, null));
  }

  static void families() throws Exception {
    OpenTable t = new OpenTable();
    Session s = t.session;
    s.natives.createcolumnfamily(s.client, "/t", "gé", EMPTY, s.fresh(), null);
    s.natives.modifycolumnfamily(s.client, "/t", "gé", SEVEN_VERSIONS, s.last, null);
    s.natives.deletecolumnfamily(s.client, "/t", "f", s.last, null);
    Check.equal(s.last.error, 0);
    show("with aces", s.natives.listcolumnfamily(s.client, "/t", true, null, null));
    byte[] schema = s.natives.listcolumnfamily(s.client, "/t", false, null, null);
    Check.equal(VeskTableTools.GetSchema(0, t.handle, 0), schema);
    Check.equal(VeskTableTools.GetSchema(0, t.handle, Long.MAX_VALUE), null);
    Check.equal(VeskTableTools.GetSchema(0, t.handle, -1), schema);

    s.expect(VeskTableTools.GetColumnFamilyId(s.client, t.handle, "gé", s.fresh()), 2, 0);
    s.expect(VeskTableTools.GetColumnFamilyId(s.client, t.handle, "f", s.fresh()), 0, ENOENT);
    s.expect(VeskTableTools.GetColumnFamilyId(s.client, t.handle, null, s.fresh()), 0, ENOENT);
    s.expect(VeskTableTools.GetColumnFamilyId(s.client, 0, "gé", s.fresh()), 0, -EINVAL);
    s.expect(VeskTableTools.GetColumnFamilyName(s.client, t.handle, 2, s.fresh()), "gé", 0);
    s.expect(VeskTableTools.GetColumnFamilyName(s.client, t.handle, 1, s.fresh()), null, ENOENT);
    s.expect(VeskTableTools.GetColumnFamilyName(s.client, 0, 2, s.fresh()), null, -EINVAL);
    Check.equal(VeskTableTools.GetSchema(s.client, 0, 0), null);

    s.natives.createcolumnfamily(s.client, "/t", "h", null, s.fresh(), null);
    Check.equal(s.last.error, EINVAL);
    s.natives.deletecolumnfamily(s.client, "/t", null, s.fresh(), null);
    Check.equal(s.last.error, EINVAL);
    for (int count = 2; count <= 65; count++) {
      s.natives.createcolumnfamily(s.client, "/t", "number " + count, EMPTY, s.fresh(), null);
      Check.equal(s.last.error, count <= 64 ? 0 : EINVAL);
    }
  }

  static void modifies() throws Exception {
    Session s = new Session();
    s.natives.modifytableattr(s.client, "/t", REGIONS_OF_77_MB, null, s.fresh(), null);
    Check.equal(s.last.error, EINVAL);
    s.natives.modifytableattr(s.client, "/t", REGIONS_OF_77_MB, EMPTY, s.fresh(), null);
    Check.equal(s.last.error, 0);
    Harness.pause("modified");
    s.expect(s.natives.gettablets(s.client, "/t", null, s.fresh(), null), null, EINVAL);
    show("tablets", s.natives.gettablets(s.client, "/t", bytes("150"), null, null));
    s.expect(s.natives.gettablets(s.client, "/t", EMPTY, s.fresh(), null), null, EACCES);
  }

  static void tablets(String fid) throws Exception {
    Session s = new Session();
    // The tablet natives go on as this user.
    s.natives.gettableattr(s.client, "/t", s.fresh(), new VeskUserInfo(1001, 100));
    s.natives.splittableregion(s.client, fid, false, s.last);
    s.natives.splittableregion(s.client, fid, true, s.last);
    Check.equal(s.last.error, 0);
    s.natives.splittableregion(s.client, fid, false, s.fresh());
    Check.equal(s.last.error, EINVAL);
    show("split", s.natives.tabletstat(s.client, fid, s.fresh()));
    s.natives.mergetableregion(s.client, fid, s.last);
    s.natives.packtableregion(s.client, fid, 3, s.last);
    Check.equal(s.last.error, 0);
    for (String bad : new String[] {null, "", "1.2"}) {
      s.expect(s.natives.tabletstat(s.client, bad, s.fresh()), null, EINVAL);
    }
    s.expect(s.natives.tabletstat(s.client, "0.1.1", s.fresh()), null, ENOENT);
  }
}
