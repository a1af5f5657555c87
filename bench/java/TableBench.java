import com.vesk.fs.jni.Cell;
import com.vesk.fs.jni.VeskPut;
import com.vesk.fs.jni.VeskResult;
import com.vesk.fs.jni.VeskScan;
import java.nio.ByteBuffer;

/** The Java sides of jni_tables_bench.cc. They do what table_bench.cc does, in the same sizes. */
final class TableBench {
  static final int VALUE_SIZE = 1024, PREPARED_ROWS = 8192;
  static final int ROWS_PER_FLUSH = 64 << 10, PUTS_PER_CALL = 128, ROWS_PER_NEXT = 100;
  static final long SCATTER = 0x9e3779b97f4a7c15L;
  static final int WARM_UP_BATCHES = 8;

  static OpenTable open() throws Exception {
    return new OpenTable(new Session(), "/plain/table");
  }

  static void repeat(Runnable work) {
    for (long batch = 0;; batch++) {
      if (batch >= WARM_UP_BATCHES) {
        Harness.pause("batch");
      }
      work.run();
    }
  }

  /** Every row has the same one cell. */
  static void put() throws Exception {
    OpenTable t = open();
    VeskPut model = OpenTable.row("8 bytes.", Cell.text(Check.randomBytes(VALUE_SIZE, 1)));
    VeskPut[][] calls = new VeskPut[ROWS_PER_FLUSH / PUTS_PER_CALL][PUTS_PER_CALL];
    for (int row = 0; row < ROWS_PER_FLUSH; row++) {
      VeskPut put = OpenTable.row("", "");
      put.key = ByteBuffer.allocate(Long.BYTES).putLong(row * SCATTER).array();
      put.keyvals = model.keyvals;
      put.rowTotalBytes = model.rowTotalBytes;
      calls[row / PUTS_PER_CALL][row % PUTS_PER_CALL] = put;
    }
    repeat(() -> {
      for (VeskPut[] puts : calls) Check.equal(t.queue(puts), 0);
      Check.equal(t.flush(), 0);
    });
  }

  static void scan() throws Exception {
    OpenTable t = open();
    repeat(() -> {
      long scanner = t.scanner(new VeskScan("", ""));
      long bytes = 0;
      for (boolean more = true; more;) {
        VeskResult[] results = VeskResult.fresh(ROWS_PER_NEXT);
        Check.equal(t.next(scanner, ROWS_PER_NEXT, results), 0);
        for (VeskResult result : results) bytes += result.bbuf == null ? 0 : result.valueLengths[0];
        more = results[0].bbuf != null;
      }
      Check.equal(t.close(scanner), 0);
      Check.equal(bytes, (long) PREPARED_ROWS * VALUE_SIZE);
    });
  }
}
