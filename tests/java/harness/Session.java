import com.vesk.fs.Clusters;
import com.vesk.fs.jni.ErrorValue;
import com.vesk.fs.jni.JNIFileStatus;
import com.vesk.fs.jni.Page;
import com.vesk.fs.jni.VeskClient;
import java.io.IOException;

/** A started library and a client of the test's cluster, with short forms of common calls. */
final class Session {
  static final String AUTHORITY = "veskfs://authority";

  final VeskClient natives = new VeskClient();
  final long client;
  /** What the latest call that was given fresh() reported. */
  ErrorValue last;

  Session() throws IOException {
    Check.equal(init(null), 0);
    client = Clusters.openDefault(AUTHORITY);
  }

  /** With a pool of shared pages, and everything else as by default. */
  static int init(Object nameHolder) {
    return VeskClient.init(512, null, false, true, 0, nameHolder, 0, 0, 0, 0, 0);
  }

  ErrorValue fresh() {
    return last = new ErrorValue();
  }

  /** Checks the result of a call that was given fresh(), and the error that it reported. */
  void expect(Object result, Object expected, int error) {
    Check.equal(result, expected);
    Check.equal(last.error, error);
  }

  long create(String path) {
    long file = natives.create(
        client, path, 0, 0644, true, false, false, (short) 0, 0, true, fresh(), null);
    Check.equal(last.error, 0);
    return file;
  }

  long open(String path) {
    return natives.open(client, path, 0, fresh(), null).filePtr;
  }

  int close(long file) {
    return VeskClient.closeFile(client, file);
  }

  /** Does not flush. */
  int write(long file, long offset, byte[] bytes) {
    Page[] pages = Page.holding(offset, bytes);
    int result = VeskClient.writeRPC(client, file, pages, 0, false, null);
    Page.closeAll(pages);
    return result;
  }

  int read(long file, Page... pages) {
    return VeskClient.readRPC(client, file, pages, null, null, null, null, null, null);
  }

  JNIFileStatus stat(String path) {
    return natives.getattr(client, path, false, null, fresh(), null);
  }
}
