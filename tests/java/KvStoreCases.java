import com.vesk.kvstore.KvStoreClient;
import java.nio.charset.StandardCharsets;
import java.util.List;

final class KvStoreCases {
  static final int INT_KEYS = 1, BYTE_KEYS = 3;
  static final byte[] NO_MESSAGE = {(byte) 0xff};

  /** A serialized KvStoreKey of a small number. */
  static byte[] key(int number) {
    return new byte[] {0x08, INT_KEYS, 0x10, (byte) number};
  }

  /** Which of the test's values a serialized message holds. */
  static List<String> values(byte[] message) {
    String text = new String(message, StandardCharsets.ISO_8859_1);
    return List.of("one", "two", "three").stream().filter(text::contains).toList();
  }

  static void managesStoresWithoutInit(String rootCid, String port) {
    KvStoreClient kv = new KvStoreClient();
    int cid = Integer.parseInt(rootCid);
    Check.equal(kv.OpenClientWithCid(null, cid, null, 1), 0);
    Check.equal(kv.OpenClientWithCid(null, cid, "localhost", 1), 0);
    long client = kv.OpenClientWithCid(null, cid, "127.0.0.1", Integer.parseInt(port));
    kv.setNoDelete(client, cid, true);

    Check.equal(kv.create(client, "relative", 0755, BYTE_KEYS), 22);
    Check.equal(kv.create(client, "/unmade/store", 0755, 4), 22);
    Check.equal(kv.create(client, "/a/store", 0755, BYTE_KEYS), 0);
    Check.equal(kv.gettype(client, kv.lookup(client, "/a/store")), BYTE_KEYS);
    Check.equal(kv.gettype(client, NO_MESSAGE), 0);
    Check.equal(kv.remove(client, "/f"), 22);
    Check.equal(kv.remove(client, null), -1);
    Check.equal(kv.remove(client, "/a/store"), 0);
    Check.equal(kv.lookup(client, "/a/store"), null);
    kv.CloseClient(client);
  }

  static void asksTheLocalServer() {
    KvStoreClient kv = new KvStoreClient();
    long client = kv.OpenClient(null);
    Check.equal(kv.lookup(client, "/none"), null);
    kv.CloseClient(client);
  }

  static void scansAndLooksUp() throws Exception {
    Session s = new Session();
    byte[] open = {};
    String byFid = "/.vesk::fid::" + s.stat("/store").fid();
    Check.equal(
        values(s.natives.scanKV(s.client, "/store", open, null, 2, null)), List.of("one", "two"));
    Check.equal(
        values(s.natives.scanKV(s.client, byFid, key(2), open, 10, null)), List.of("two", "three"));
    s.expect(s.natives.scanKV(s.client, "/store", open, NO_MESSAGE, 10, s.fresh()), null, 22);
    s.expect(s.natives.scanKV(s.client, "/none", null, null, 10, s.fresh()), null, 2);

    byte[] fid = new KvStoreClient().lookup(s.client, "/store");
    s.expect(s.natives.scankvgivenfid(s.client, fid, null, null, s.fresh()), null, 22);
    s.expect(s.natives.lookupkv(s.client, "/store", key(1), s.fresh()), null, 22);
    Harness.pause("scanned");
    Check.equal(
        values(s.natives.scankvgivenfid(s.client, fid, key(3), null, null)), List.of("three"));
    Check.equal(values(s.natives.lookupkv(s.client, "/table", key(1), null)), List.of("one"));
  }
}
