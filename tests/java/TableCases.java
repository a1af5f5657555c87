import static com.vesk.fs.jni.Cell.LATEST;
import static com.vesk.fs.jni.Cell.bytes;
import static com.vesk.fs.jni.VeskPut.ASYNC_PUT;
import static com.vesk.fs.jni.VeskPut.DELETE;
import static com.vesk.fs.jni.VeskPut.PACKED_DELETE;
import static com.vesk.fs.jni.VeskPut.PACKED_PUT;
import static com.vesk.fs.jni.VeskPut.ROW_DELETE;

import com.vesk.fs.jni.Cell;
import com.vesk.fs.jni.VeskGet;
import com.vesk.fs.jni.VeskIncrement;
import com.vesk.fs.jni.VeskPut;
import com.vesk.fs.jni.VeskResult;
import com.vesk.fs.jni.VeskRowConstraint;
import com.vesk.fs.jni.VeskScan;
import com.vesk.fs.jni.VeskTableTools;
import java.lang.ref.WeakReference;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.Queue;
import java.util.TreeMap;
import java.util.Vector;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.function.Consumer;
import java.util.function.IntSupplier;
import java.util.stream.IntStream;

/** The rows of a table; see table_test.cc. */
final class TableCases {
  static final int EIO = 5, E2BIG = 7, EACCES = 13, EINVAL = 22;
  static final byte[] NOT_A_MESSAGE = {(byte) 0xff};

  /** Three columns with five versions between them. */
  static final Cell A2 = new Cell(1, "a", 2, "a2"), A1 = new Cell(1, "a", 1, "a1"),
                    B1 = new Cell(1, "b", 1, "b1"), C2 = new Cell(2, "c", 2, "c2"),
                    C1 = new Cell(2, "c", 1, "c1");

  static VeskPut fiveCells(String key) {
    return new VeskPut(PACKED_PUT, key, A2, A1, B1, C2, C1);
  }

  static VeskGet[] gets(String... keys) {
    return Arrays.stream(keys).map(VeskGet::new).toArray(VeskGet[] ::new);
  }

  static VeskIncrement countOne(String key) {
    return new VeskIncrement(key, new VeskRowConstraint().add(1, "q"), 1);
  }

  static void roundTrip() throws Exception {
    Session s = OpenTable.start();
    byte[] none = {};
    byte[][] splitKeys = {bytes("1"), bytes("256"), bytes("6")};
    s.natives.createtable(
        s.client, "/t", null, none, none, 0644, splitKeys, false, s.fresh(), null);
    s.natives.createcolumnfamily(s.client, "/t", "f", none, s.last, null);
    s.natives.createcolumnfamily(s.client, "/t", "g", none, s.last, null);
    Check.equal(s.last.error, 0);
    OpenTable t = new OpenTable(s, "/t");

    Map<String, List<Cell>> rows = new TreeMap<>();
    for (int size : new int[] {0, 255, 256, 65536}) {
      for (byte type : new byte[] {PACKED_PUT, ASYNC_PUT}) {
        String key = size + "\0\377" + type;
        String value = Cell.text(Check.randomBytes(size, type));
        Cell[] cells = {new Cell(1, "", 9, value), A2, A1, new Cell(2, "\0", 7, value)};
        Check.equal(t.queue(new VeskPut(type, key, cells)), 0);
        rows.put(key, List.of(cells));
      }
    }
    Check.equal(t.cells("0\0\377" + PACKED_PUT).size(), 4);
    VeskScan scan = new VeskScan("", "");
    scan.rowConstraint.maxVersions = 2;
    Check.equal(List.copyOf(t.rows(scan).entrySet()), List.copyOf(rows.entrySet()));
    rows.forEach((key, cells) -> Check.equal(t.cells(key), cells));
    Check.equal(t.rows(new VeskScan("255", "6")).size(), 4);
  }

  static void deletes() throws Exception {
    OpenTable t = new OpenTable();
    VeskPut oneVersion = new VeskPut(PACKED_DELETE, "r", A2);
    oneVersion.keyvals[0].deleteColumn = true;
    expectLeft(t, oneVersion, A1, B1, C2, C1);
    for (byte type : new byte[] {PACKED_DELETE, DELETE}) {
      expectLeft(t, new VeskPut(type, "r", A2, C1), B1, C2);
      expectLeft(t, new VeskPut(type, "r", new Cell(1, "", LATEST, "")), C2, C1);
    }
    for (byte type : new byte[] {ROW_DELETE, ROW_DELETE + 1}) {
      VeskPut upToVersion1 = new VeskPut(type, "r");
      upToVersion1.rowTimeStamp = 1;
      upToVersion1.keyvals = null;
      expectLeft(t, upToVersion1, A2, C2);
    }
  }

  static void expectLeft(OpenTable t, VeskPut delete, Cell... left) {
    Check.equal(t.put(fiveCells("r"), delete), 0);
    Check.equal(t.cells("r"), List.of(left));
  }

  static void layout() throws Exception {
    OpenTable t = new OpenTable();
    VeskPut put = fiveCells("key");
    put.numFamilies = 3;
    put.families = new int[] {1, 77, 2};
    put.cellsPerFamily = new int[] {3, 0, 2};
    Check.equal(t.put(new VeskPut(PACKED_PUT, "no cells"), put), 0);

    VeskGet[] gets = gets("no cells", "key");
    VeskScan scan = new VeskScan("", "");
    scan.rowConstraint.maxVersions = gets[1].rowConstraint.maxVersions = 2;
    gets[1].result.keyLength = -1;
    VeskResult[] scanned = VeskResult.fresh(2);
    Check.equal(t.get(gets), 0);
    Check.equal(t.next(t.scanner(scan), Integer.MAX_VALUE, scanned), 0);
    Check.that(gets[0].arenaAddr != 0 && gets[1].arenaAddr == 0);
    Check.that(gets[0].result.bbuf == null && scanned[1].bbuf == null);

    VeskResult got = gets[1].result;
    for (VeskResult result : List.of(got, scanned[0])) {
      Check.equal(result.cfIds, new int[] {1, 2});
      Check.equal(result.cellsPerFamily, new int[] {2, 1});
      Check.equal(result.versions, new int[] {2, 1, 2, 0, 0});
      Check.equal(result.columnLengths, new int[] {1, 1, 1, 0, 0});
      Check.equal(result.timestamps, new long[] {2, 1, 1, 2, 1});
      Check.equal(result.cells(), List.of(A2, A1, B1, C2, C1));
      Check.that(result.bbuf.isDirect() && result.bbuf.capacity() == result.bufSize);
    }
    Check.equal(got.columnOffsets, new int[] {3, 30, 46, 0, 0});
    Check.equal(scanned[0].columnOffsets, new int[] {6, 33, 49, 0, 0});
    Check.equal(got.keyLength, -1);
    Check.equal(scanned[0].key(), "key");

    Check.equal(t.session.close(t.handle), 0);
    Check.equal(t.free(gets[0]), -EINVAL);
  }

  static void constraints() throws Exception {
    OpenTable t = new OpenTable();
    Check.equal(t.put(fiveCells("r")), 0);
    VeskGet get = new VeskGet("r");
    get.filter = new byte[0];
    Check.equal(t.cells(get), List.of(A2, B1, C2));

    VeskScan scan = new VeskScan("", "");
    scan.rowConstraint = get.rowConstraint.add(1, "b", "x").add(2, "c");
    scan.rowConstraint.minStamp = 1;
    scan.rowConstraint.maxStamp = 2;
    scan.filter = get.filter = bytes("\n\2id");
    Check.equal(t.cells(get), List.of(B1, C1));
    Check.equal(t.rows(scan), Map.of("r", List.of(B1, C1)));
  }

  static void callbacks() throws Exception {
    OpenTable t = new OpenTable();
    List<WeakReference<VeskPut>> used = putTwice(t);
    System.gc();
    Check.that(used.stream().allMatch(put -> put.get() == null));
  }

  static List<WeakReference<VeskPut>> putTwice(OpenTable t) {
    Thread caller = Thread.currentThread();
    Queue<String> completed = new ConcurrentLinkedQueue<>();
    AtomicBoolean thrown = new AtomicBoolean();
    VeskPut.Listener listener = (chain, status) -> {
      List<String> keys = chain.stream().map(put -> Cell.text(put.key)).toList();
      Check.equal(keys, keys.stream().sorted().toList());
      Check.that(status == 0 && Thread.currentThread() != caller && depth(3000) == 3000);
      completed.addAll(keys);
      if (!thrown.getAndSet(true)) {
        throw new IllegalStateException("thrown by done()");
      }
    };
    List<VeskPut> puts = new ArrayList<>();
    for (int i = 0; i < 10000; i++) {
      puts.add(new VeskPut(ASYNC_PUT, Integer.toString(i), A2));
      puts.get(i).listener = listener;
      puts.get(i).status = -1;
    }
    // In the second round, each put still points to one that takes no part.
    for (List<VeskPut> round : List.of(puts, puts.subList(100, 200))) {
      completed.clear();
      Check.equal(t.queue(round.toArray(VeskPut[] ::new)), 0);
      Check.equal(t.flush(), 0);
      Check.equal(completed.stream().sorted().toList(),
          round.stream().map(put -> Cell.text(put.key)).sorted().toList());
    }

    VeskPut silent = OpenTable.row("silent", ""), refused = OpenTable.row("refused", "");
    silent.listener = (chain, status) -> completed.add("silent");
    refused.rowTotalBytes = 1 << 24;
    Check.equal(t.put(silent, refused), E2BIG);
    Check.that(!completed.contains("silent"));
    puts.addAll(List.of(silent, refused));
    return puts.stream().map(put -> new WeakReference<>(put)).toList();
  }

  static void putQueuedAgain() throws Exception {
    OpenTable t = new OpenTable();
    VeskPut a = new VeskPut(ASYNC_PUT, "r", A1), b = new VeskPut(ASYNC_PUT, "r", B1);
    VeskPut other = new VeskPut(ASYNC_PUT, "z", C1);
    List<VeskPut> completed = new Vector<>();
    a.listener = b.listener = other.listener = (chain, status) -> completed.addAll(chain);
    VeskPut[][] rounds = {{a, b, a, other}, {a, a, a}, {a, b, b, a, b, other, other}};
    for (VeskPut[] queued : rounds) {
      completed.clear();
      Check.equal(t.put(queued), 0);
      Check.equal(completed, List.of(queued));
    }
  }

  static int depth(int frames) {
    return frames == 0 ? 0 : 1 + depth(frames - 1);
  }

  static void failedPuts() throws Exception {
    OpenTable t = new OpenTable();
    long scanner = t.scanner(new VeskScan("", ""));
    VeskPut put = new VeskPut(ASYNC_PUT, "r", A2);
    Check.equal(t.put(put), EACCES);
    Check.equal(put.status, EACCES);
    Check.equal(t.get(gets("r")), EIO);
    Check.equal(t.cells("r"), List.of());

    Check.equal(t.put(put), EINVAL);
    Check.equal(put.status, -EINVAL);
    Check.equal(t.queue(put), EIO);

    Harness.pause("puts fail");
    Check.equal(t.queue(put), 0);
    Check.equal(t.increment(countOne("r")), EIO);
    Check.equal(t.increment(countOne("r")), -EIO);

    expectToldOnce(t, 0, () -> Long.signum(t.scanner(new VeskScan("", ""))));
    expectToldOnce(t, -EIO, () -> t.append(OpenTable.row("r", ""), false));
    expectToldOnce(t, -EIO, () -> t.checkAndPut("", OpenTable.row("r", "")));
    expectToldOnce(t, -EIO, () -> t.next(scanner, 1, new VeskResult()));
    expectToldOnce(t, -EIO, () -> VeskTableTools.ScannerClearOldBuffer(0, t.handle, scanner));
    expectToldOnce(t, -EIO, () -> t.close(scanner));
  }

  static void expectToldOnce(OpenTable t, int expected, IntSupplier call) {
    Check.equal(t.queue(OpenTable.row("r", "")), 0);
    Check.equal(t.flush(), EIO);
    Check.equal(call.getAsInt(), expected);
    Check.equal(t.flush(), 0);
  }

  /** Gets the keys that the test answers with, whose values must be the same as they. */
  static void getsInBatches() throws Exception {
    OpenTable t = new OpenTable();
    int result = 0;
    for (String keys; !(keys = Harness.pause("ready", result)).isEmpty();) {
      VeskGet[] gets = gets(keys.split(""));
      gets[0].arenaAddr = -1;
      result = t.get(gets);
      for (VeskGet get : gets) {
        if (result == 0) {
          Check.equal(get.result.cells().get(0).value(), Cell.text(get.key));
        } else {
          Check.that(get.result.bbuf == null && get.arenaAddr == 0);
        }
      }
      Check.equal(t.free(gets[0]), 0);
    }
  }

  static void badPuts() throws Exception {
    OpenTable t = new OpenTable();
    // clang-format off
    List<Consumer<VeskPut>> badCells = List.of(
        put -> put.keyvals = null,
        put -> put.keyvals[4] = null,
        put -> put.keyvals[0].serializedKeyValue = null,
        put -> put.keyvals[0].columnOff = -1,
        put -> put.keyvals[0].columnLen = -1,
        put -> put.keyvals[4].valueLen++,
        put -> put.keyvals[4].valueOff = Integer.MAX_VALUE,
        put -> put.families = null,
        put -> put.cellsPerFamily = new int[1],
        put -> put.cellsPerFamily[0] = -1,
        put -> put.cellsPerFamily[1]++,
        put -> put.cellsPerFamily[1] = Integer.MAX_VALUE);
    // clang-format on
    for (Consumer<VeskPut> spoil : badCells) {
      VeskPut put = fiveCells("bad");
      spoil.accept(put);
      Check.equal(t.append(put, true), EINVAL);
      expectUnencodable(t, put);
    }

    VeskPut noValue = new VeskPut(ASYNC_PUT, "bad", A2);
    VeskPut noQualifier = new VeskPut(DELETE, "bad", A2);
    VeskPut negativeColumn = new VeskPut(PACKED_DELETE, "bad", A2);
    VeskPut noFirstCell = fiveCells("bad");
    noValue.keyvals[0].value = null;
    noQualifier.keyvals[0].qualifier = null;
    negativeColumn.keyvals[0].columnLen = -1;
    noFirstCell.keyvals[0].firstCell = false;
    VeskPut longColumn = new VeskPut(ASYNC_PUT, "bad", new Cell(1, "c".repeat(65536), 1, ""));
    for (VeskPut put : List.of(noValue, noQualifier, negativeColumn, noFirstCell, longColumn)) {
      expectUnencodable(t, put);
    }

    List<Consumer<VeskPut>> badRows =
        List.of(put -> put.key = null, put -> put.type = 2, put -> put.numFamilies = -1);
    for (Consumer<VeskPut> spoil : badRows) {
      VeskPut put = fiveCells("bad");
      spoil.accept(put);
      Check.equal(t.queue(put), EINVAL);
      Check.equal(t.checkAndPut("", put), -EINVAL);
    }
    Check.equal(t.append(new VeskPut(ASYNC_PUT, "bad", A2), false), -EINVAL);
    Check.equal(t.put((VeskPut[]) null), EINVAL);
    Check.equal(t.put(OpenTable.row("before", ""), null, OpenTable.row("after", "")), EINVAL);
  }

  /** Its neighbour in the buffer fails with it. */
  static void expectUnencodable(OpenTable t, VeskPut put) {
    Check.equal(t.checkAndPut("", put), -EINVAL);
    Check.equal(t.put(OpenTable.row("neighbour", ""), put), EINVAL);
    Check.equal(t.put(), EIO);
  }

  static void badReads() throws Exception {
    OpenTable t = new OpenTable();
    // clang-format off
    List<Consumer<VeskRowConstraint>> badConstraints = List.of(
        c -> c.numFamilies = -1,
        c -> c.numFamilies++,
        c -> c.numColumns = -1,
        c -> c.numColumns--,
        c -> c.families = null,
        c -> c.columnsPerFamily[0] = -1,
        c -> c.columnsPerFamily[0]++,
        c -> c.columns = null,
        c -> c.columns[1] = null);
    // clang-format on
    for (Consumer<VeskRowConstraint> spoil : badConstraints) {
      VeskGet get = new VeskGet("r");
      VeskScan scan = new VeskScan("", "");
      scan.rowConstraint = get.rowConstraint.add(1, "a", "b");
      spoil.accept(get.rowConstraint);
      Check.equal(t.get(get), -EINVAL);
      Check.equal(t.scanner(scan), 0);
      Check.equal(t.increment(new VeskIncrement("r", get.rowConstraint, 1, 1)), -EINVAL);
    }

    // clang-format off
    List<Consumer<VeskGet>> badGets = List.of(
        get -> get.key = null,
        get -> get.result = null,
        get -> get.rowConstraint = null,
        get -> get.filter = NOT_A_MESSAGE);
    // clang-format on
    for (Consumer<VeskGet> spoil : badGets) {
      VeskGet[] gets = gets("a", "b");
      spoil.accept(gets[1]);
      Check.equal(t.get(gets), -EINVAL);
    }
    // clang-format off
    List<Consumer<VeskScan>> badScans = List.of(
        scan -> scan.startRow = null,
        scan -> scan.stopRow = null,
        scan -> scan.filter = NOT_A_MESSAGE);
    // clang-format on
    for (Consumer<VeskScan> spoil : badScans) {
      VeskScan scan = new VeskScan("", "");
      spoil.accept(scan);
      Check.equal(t.scanner(scan), 0);
    }
    List<Consumer<VeskIncrement>> badIncrements =
        List.of(one -> one.key = null, one -> one.deltas = null, one -> one.deltas = new long[0]);
    for (Consumer<VeskIncrement> spoil : badIncrements) {
      VeskIncrement increment = countOne("r");
      spoil.accept(increment);
      Check.equal(t.increment(increment), -EINVAL);
    }
    Check.equal(t.get(), 0);

    for (Object wrong : new Object[] {null, "an object without the fields"}) {
      Check.equal(VeskTableTools.GetRPC(t.client, t.handle, new Object[] {wrong}, false), -EINVAL);
      Check.equal(VeskTableTools.GetScanner(t.client, t.handle, wrong), 0);
      Check.equal(VeskTableTools.IncrementRPC(t.client, t.handle, wrong, false), -EINVAL);
    }
    expectNoTable(t.client, 0);
    expectNoTable(t.client, t.session.create("/file"));
    Check.equal(VeskTableTools.FlushPuts(t.client, 0), EINVAL);
  }

  static void expectNoTable(long client, long file) {
    VeskPut put = OpenTable.row("r", "");
    Check.equal(
        VeskTableTools.PutOrDeleteRPC(client, file, new VeskPut[] {put}, true, true), EINVAL);
    Check.equal(VeskTableTools.GetScanner(client, file, new VeskScan("", "")), 0);
    IntStream
        .of(VeskTableTools.GetRPC(client, file, gets("r"), true),
            VeskTableTools.FreeArena(client, file, 0),
            VeskTableTools.ScanNext(client, file, 0, 1, VeskResult.fresh(1)),
            VeskTableTools.ScannerClearOldBuffer(client, file, 0),
            VeskTableTools.ScannerClose(client, file, 0),
            VeskTableTools.IncrementRPC(client, file, countOne("r"), true),
            VeskTableTools.AppendRPC(client, file, put, true, true),
            VeskTableTools.CheckAndPutOrDeleteRPC(
                client, file, put.key, false, 0, null, null, put, true))
        .forEach(result -> Check.equal(result, -EINVAL));
  }

  static void scanLosesRows() throws Exception {
    OpenTable t = new OpenTable();
    long scanner = t.scanner(new VeskScan("", ""));
    VeskResult result = new VeskResult();
    // These take no rows.
    Check.equal(t.next(0, 1, result), -EINVAL);
    Check.equal(t.next(scanner, -1, result), -EINVAL);
    Check.equal(t.next(scanner, 1, (VeskResult[]) null), -EINVAL);

    Check.equal(t.next(scanner, 2, result), -EINVAL);
    Check.equal(result.key(), "a");
    Check.equal(t.next(scanner, 1, result), -EINVAL);
    Check.equal(t.next(scanner, 1, result), -EINVAL);
    Check.equal(t.close(scanner), 0);

    Harness.pause("rows are malformed");
    scanner = t.scanner(new VeskScan("", ""));
    Check.equal(t.next(scanner, 1, result), -EINVAL);
    Check.equal(t.next(scanner, 1, result), -EINVAL);
    Check.equal(t.close(scanner), 0);
  }

  static void updates() throws Exception {
    OpenTable t = new OpenTable();
    Check.equal(t.queue(OpenTable.row("count", "\0\0\0\0\0\0\0\7"), fiveCells("count")), 0);
    VeskRowConstraint counters = new VeskRowConstraint().add(1, "q", "a").add(2, "new");
    VeskIncrement increment = new VeskIncrement("count", counters, 3, 1, -4);
    Check.equal(t.increment(increment), EINVAL); // "a" is no counter.
    Check.equal(increment.newValues, new long[] {10, 0, -4});
    Check.that(
        t.cells("count").contains(new Cell(1, "q", increment.timestamp, "\0\0\0\0\0\0\0\12")));

    Check.equal(t.queue(fiveCells("tail")), 0);
    VeskPut tail = new VeskPut(PACKED_PUT, "tail", B1, C1);
    Check.equal(t.append(tail, false), 0);
    Check.that(tail.keyvals[0].value == null && tail.rowTimeStamp == 0);
    Check.equal(t.append(tail, true), 0);
    Check.equal(tail.keyvals[0].value, bytes("b1b1b1"));
    Check.that(t.cells("tail").contains(new Cell(2, "c", tail.rowTimeStamp, "c2c1c1")));
    Check.equal(tail.keyvals[1].value, bytes("c2c1c1"));

    Check.equal(t.queue(OpenTable.row("check", "old")), 0);
    VeskPut change = fiveCells("check");
    change.rowTotalBytes = -1000;
    change.status = 7;
    Check.equal(t.checkAndPut("other", change), 0);
    Check.equal(change.status, 7);
    Check.equal(t.checkAndPut("old", change), 0);
    Check.equal(change.status, 1);
    Check.equal(t.cells("check").size(), 6);
    Check.equal(t.checkAndPut("old", new VeskPut(ROW_DELETE, "check")), 0);
    Check.equal(t.cells("check"), List.of());
    Check.equal(VeskTableTools.CheckAndPutOrDeleteRPC(
                    t.client, t.handle, change.key, false, 1, null, null, change, false),
        0);
  }
}
