import com.vesk.fs.jni.Cell;
import com.vesk.fs.jni.VeskClient;
import com.vesk.fs.jni.VeskGet;
import com.vesk.fs.jni.VeskIncrement;
import com.vesk.fs.jni.VeskPut;
import com.vesk.fs.jni.VeskResult;
import com.vesk.fs.jni.VeskScan;
import com.vesk.fs.jni.VeskTableTools;
import java.io.IOException;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/** A table of the test's cluster, with short forms of the natives. Reads flush first. */
final class OpenTable {
  final Session session;
  final long client;
  final long handle;

  OpenTable() throws IOException {
    this(start(), "/t");
  }

  OpenTable(Session session, String path) {
    this.session = session;
    client = session.client;
    handle = session.natives.opentable(client, path, session.fresh(), null);
    session.expect(handle != 0, true, 0);
  }

  /** Puts stay in their buffers until those are full or flushed. */
  static Session start() throws IOException {
    int flushIntervalSeconds = 3600;
    Check.equal(
        VeskClient.init(0, null, false, true, 0, null, 0, 0, flushIntervalSeconds, 0, 0), 0);
    return new Session();
  }

  /** A put of one cell into column "q" of family 1. */
  static VeskPut row(String key, String value) {
    return new VeskPut(VeskPut.PACKED_PUT, key, new Cell(1, "q", Cell.LATEST, value));
  }

  int queue(VeskPut... puts) {
    return VeskTableTools.PutOrDeleteRPC(client, handle, puts, false, false);
  }

  /** Waits for the server. */
  int put(VeskPut... puts) {
    return VeskTableTools.PutOrDeleteRPC(client, handle, puts, true, true);
  }

  int flush() {
    return VeskTableTools.FlushPuts(client, handle);
  }

  int get(VeskGet... gets) {
    return VeskTableTools.GetRPC(client, handle, gets, true);
  }

  int free(VeskGet first) {
    return VeskTableTools.FreeArena(client, handle, first.arenaAddr);
  }

  /** All versions of all columns. */
  List<Cell> cells(String key) {
    VeskGet get = new VeskGet(key);
    get.rowConstraint.maxVersions = Integer.MAX_VALUE;
    return cells(get);
  }

  List<Cell> cells(VeskGet get) {
    Check.equal(get(get), 0);
    List<Cell> cells = get.result.bbuf == null ? List.of() : get.result.cells();
    Check.equal(free(get), 0);
    return cells;
  }

  long scanner(VeskScan scan) {
    return VeskTableTools.GetScanner(client, handle, scan);
  }

  int next(long scanner, int numRows, VeskResult... results) {
    return VeskTableTools.ScanNext(client, handle, scanner, numRows, results);
  }

  int close(long scanner) {
    return VeskTableTools.ScannerClose(client, handle, scanner);
  }

  /** The rows in the order in which they came. */
  Map<String, List<Cell>> rows(VeskScan scan) {
    scan.shouldFlush = true;
    long scanner = scanner(scan);
    Map<String, List<Cell>> rows = new LinkedHashMap<>();
    for (boolean more = true; more;) {
      VeskResult[] results = VeskResult.fresh(3);
      Check.equal(next(scanner, results.length, results), 0);
      for (VeskResult result : results) {
        if (result.bbuf != null) {
          Check.equal(rows.put(result.key(), result.cells()), null);
        }
      }
      Check.equal(VeskTableTools.ScannerClearOldBuffer(client, handle, scanner), 0);
      more = results[0].bbuf != null;
    }
    Check.equal(close(scanner), 0);
    return rows;
  }

  int increment(VeskIncrement increment) {
    return VeskTableTools.IncrementRPC(client, handle, increment, true);
  }

  int append(VeskPut put, boolean needResult) {
    return VeskTableTools.AppendRPC(client, handle, put, needResult, true);
  }

  /** Applies {@code put} if column "q" of family 1 holds {@code expected}. */
  int checkAndPut(String expected, VeskPut put) {
    return VeskTableTools.CheckAndPutOrDeleteRPC(
        client, handle, put.key, true, 1, Cell.bytes("q"), Cell.bytes(expected), put, true);
  }
}
