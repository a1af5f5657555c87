package com.vesk.fs.jni;

import com.vesk.NativeLibrary;

/**
 * The natives for the rows of a table that VeskClient.opentable has opened. They act for whichever
 * user the thread last acted for. docs/java.md gives the signs of their errors.
 */
public final class VeskTableTools {
  static {
    NativeLibrary.load();
  }

  // Buffered puts and deletes

  /**
   * Queues the puts, which must not change until they have been sent. {@code shouldFlush} sends
   * them now, and with it {@code shouldBlock} waits for the result.
   */
  public static native int PutOrDeleteRPC(
      long clntPtr, long filePtr, VeskPut[] putArray, boolean shouldBlock, boolean shouldFlush);

  /** Sends and awaits all that is queued. */
  public static native int FlushPuts(long clntPtr, long filePtr);

  // Reading. With shouldFlush, a read sees the puts that were queued before it.

  /** On success the results are valid until the first get's arenaAddr is given to FreeArena. */
  public static native int GetRPC(
      long clntPtr, long filePtr, Object[] getArray, boolean shouldFlush);

  public static native int FreeArena(long clntPtr, long filePtr, long arenaPtr);

  /** A scanner, or 0. */
  public static native long GetScanner(long clntPtr, long filePtr, Object scanObj);

  /** Fills the first results and leaves the others alone. The scan is over when it fills none. */
  public static native int ScanNext(
      long clntPtr, long filePtr, long scannerPtr, int numRows, VeskResult[] resultsArray);

  /** Frees early what the next ScanNext might free. Read the results so far first. */
  public static native int ScannerClearOldBuffer(long clntPtr, long filePtr, long scannerPtr);

  public static native int ScannerClose(long clntPtr, long filePtr, long scannerPtr);

  // Changes that depend on what a row holds. They are sent at once.

  public static native int IncrementRPC(
      long clntPtr, long filePtr, Object incrObj, boolean shouldFlush);

  /** Takes a PACKED_PUT. With {@code needResult}, each cell's value becomes the whole new one. */
  public static native int AppendRPC(
      long clntPtr, long filePtr, VeskPut putObj, boolean needResult, boolean shouldFlush);

  /** Applies {@code putObj}, and sets its status to 1, if the column holds {@code jvalue}. */
  public static native int CheckAndPutOrDeleteRPC(long clntPtr, long filePtr, byte[] jkey,
      boolean useCf, int familyid, byte[] jcolumn, byte[] jvalue, VeskPut putObj,
      boolean shouldFlush);

  // Column families

  public static native String GetColumnFamilyName(
      long clntPtr, long filePtr, int id, Object errorValue);

  public static native int GetColumnFamilyId(
      long clntPtr, long filePtr, String jcfname, Object errorValue);

  /** The cached ColumnFamilyScanResponse if it is newer than {@code version}, else null. */
  public static native byte[] GetSchema(long clntPtr, long filePtr, long version);

  private VeskTableTools() {}
}
