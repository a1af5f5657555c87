import com.vesk.fs.Clusters;
import com.vesk.fs.jni.ErrorValue;
import com.vesk.fs.jni.InodeAttributes;
import com.vesk.fs.jni.JNIFileStatus;
import com.vesk.fs.jni.Page;
import com.vesk.fs.jni.VeskClient;
import java.io.IOException;
import java.nio.charset.StandardCharsets;

/** Writes a file, reads it back and lists its directory, on the default cluster of VESK_HOME. */
public final class Tour {
  private static final String DIRECTORY = "/java-demo";
  private static final String FILE = DIRECTORY + "/greeting.txt";
  private static final String TEXT = "Hello from Java";

  private final VeskClient natives = new VeskClient();
  private final long client;

  private Tour() throws IOException {
    int sharedPages = 512;
    check("start", VeskClient.init(sharedPages, null, false, true, 0, null, 0, 0, 0, 0, 0));
    client = Clusters.openDefault(null);
  }

  public static void main(String[] args) throws IOException {
    Tour tour = new Tour();
    tour.write();
    tour.read();
    tour.list();
    tour.finish();
  }

  private void write() throws IOException {
    ErrorValue outcome = new ErrorValue();
    long file = natives.create(client, FILE, 0, 0755, true, /*append=*/false, /*overwrite=*/true,
        (short) 0, 0, /*createParent=*/true, outcome, null);
    check("create", file == 0 ? outcome.error : 0);

    Page[] pages = Page.holding(0, TEXT.getBytes(StandardCharsets.UTF_8));
    check("write", VeskClient.writeRPC(client, file, pages, 0, false, null));
    Page.closeAll(pages);
    // Data travels in the background, so only now is it known to have arrived.
    check("close", VeskClient.closeFile(client, file));
    System.out.println("Wrote " + FILE);
  }

  private void read() throws IOException {
    ErrorValue outcome = new ErrorValue();
    InodeAttributes file = natives.open(client, FILE, 0, outcome, null);
    check("open", outcome.error);

    Page[] pages = Page.covering(0, (int) file.filesize);
    int count = VeskClient.readRPC(client, file.filePtr, pages, null, null, null, null, null, null);
    if (count == VeskClient.READ_FAILED) {
      throw new IOException("read failed");
    }
    // At the end of the file the count comes complemented.
    byte[] bytes = Page.contents(pages, count < 0 ? ~count : count);
    Page.closeAll(pages);
    check("close", VeskClient.closeFile(client, file.filePtr));

    String text = new String(bytes, StandardCharsets.UTF_8);
    if (!text.equals(TEXT)) {
      throw new IOException("read back something else: " + text);
    }
    System.out.println("Read back: " + text);
  }

  private void list() throws IOException {
    ErrorValue outcome = new ErrorValue();
    JNIFileStatus[] entries =
        natives.readdirplus(client, DIRECTORY, false, false, false, null, outcome, null);
    check("list", outcome.error);
    for (JNIFileStatus entry : entries) {
      System.out.printf(
          "  %o %s %d %s%n", entry.mode(), entry.owner(), entry.length(), entry.path());
    }
  }

  private void finish() throws IOException {
    check("remove", natives.remove(client, DIRECTORY, /*recursive=*/true, null, null));
    natives.CloseClient(client);
    System.out.println("Removed " + DIRECTORY);
  }

  private static void check(String what, int error) throws IOException {
    if (error != 0) {
      throw new IOException(what + " failed with error " + Math.abs(error));
    }
  }
}
