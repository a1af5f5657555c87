import com.vesk.fs.Clusters;
import com.vesk.fs.jni.Cell;
import com.vesk.fs.jni.ErrorValue;
import com.vesk.fs.jni.InodeAttributes;
import com.vesk.fs.jni.JNIFileStatus;
import com.vesk.fs.jni.Page;
import com.vesk.fs.jni.VeskClient;
import com.vesk.fs.jni.VeskGet;
import com.vesk.fs.jni.VeskPut;
import com.vesk.fs.jni.VeskResult;
import com.vesk.fs.jni.VeskScan;
import com.vesk.fs.jni.VeskTableTools;
import java.io.IOException;
import java.nio.charset.StandardCharsets;

/**
 * Writes a file, reads it back and lists its directory, then fills and reads a table. It uses the
 * default cluster of VESK_HOME.
 */
public final class Tour {
  private static final String DIRECTORY = "/java-demo";
  private static final String FILE = DIRECTORY + "/greeting.txt";
  private static final String TABLE = DIRECTORY + "/planets";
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
    tour.useTable();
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

  private void useTable() throws IOException {
    ErrorValue outcome = new ErrorValue();
    byte[] defaults = {}; // An empty message.
    natives.createtable(client, TABLE, null, defaults, defaults, 0644, null, false, outcome, null);
    natives.createcolumnfamily(client, TABLE, "facts", defaults, outcome, null);
    long table = natives.opentable(client, TABLE, outcome, null);
    int family = VeskTableTools.GetColumnFamilyId(client, table, "facts", outcome);
    check("create table", outcome.error);

    VeskPut[] puts = {
        new VeskPut(VeskPut.PACKED_PUT, "mars", new Cell(family, "moons", Cell.LATEST, "2")),
        new VeskPut(VeskPut.PACKED_PUT, "earth", new Cell(family, "moons", Cell.LATEST, "1"))};
    check("put", VeskTableTools.PutOrDeleteRPC(client, table, puts, true, true));
    System.out.println("Put " + puts.length + " rows into " + TABLE);

    get(table, "mars");
    scan(table);
    check("close", VeskClient.closeFile(client, table));
  }

  private void get(long table, String key) throws IOException {
    VeskGet get = new VeskGet(key);
    check("get", VeskTableTools.GetRPC(client, table, new VeskGet[] {get}, false));
    // The result points into the arena, so it is read first.
    print("Got " + key, get.result);
    check("free", VeskTableTools.FreeArena(client, table, get.arenaAddr));
  }

  private void scan(long table) throws IOException {
    long scanner = VeskTableTools.GetScanner(client, table, new VeskScan("", ""));
    for (boolean more = true; more;) {
      VeskResult[] rows = VeskResult.fresh(100);
      check("scan", VeskTableTools.ScanNext(client, table, scanner, rows.length, rows));
      for (int i = 0; i < rows.length && rows[i].bbuf != null; i++) {
        print("Scanned " + rows[i].key(), rows[i]);
      }
      more = rows[0].bbuf != null;
    }
    check("end of scan", VeskTableTools.ScannerClose(client, table, scanner));
  }

  private static void print(String what, VeskResult row) {
    for (Cell cell : row.cells()) {
      System.out.println(what + ": " + cell.column() + " = " + cell.value());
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
