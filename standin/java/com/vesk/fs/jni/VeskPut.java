package com.vesk.fs.jni;

import java.util.ArrayList;
import java.util.List;

/** The mutation of one row. */
public class VeskPut {
  /**
   * The types. The cells of a packed one lie in serializedKeyValue. A delete takes a column's
   * versions up to the cell's, and for an empty column name those of the whole family.
   */
  public static final byte PACKED_PUT = 0, ASYNC_PUT = 1, ROW_DELETE = 17, PACKED_DELETE = 20,
                           DELETE = 24;

  /** Hears, on one of the library's threads, how the send of some asynchronous puts went. */
  public interface Listener {
    void completed(List<VeskPut> chain, int status);
  }

  public byte[] key;
  public byte type;
  /** The version of a ROW_DELETE, or the one that an append was given. */
  public long rowTimeStamp;

  public int numFamilies;
  public int[] families, cellsPerFamily;
  public int numCells;
  /** Family after family. */
  public VeskKeyValue[] keyvals;
  /** An estimate of the bytes of key, columns and values. */
  public long rowTotalBytes;

  public int status;
  public VeskPut next;
  /** Only that of a chain's first put is told. */
  public Listener listener;

  /** The cells must come family after family, and within one column after column. */
  public VeskPut(byte type, String key, Cell... cells) {
    this.type = type;
    this.key = Cell.bytes(key);
    rowTotalBytes = key.length();
    numCells = cells.length;
    keyvals = new VeskKeyValue[numCells];
    families = new int[numCells];
    cellsPerFamily = new int[numCells];
    for (int i = 0; i < numCells; i++) {
      if (i == 0 || cells[i].family() != cells[i - 1].family())
        families[numFamilies++] = cells[i].family();
      cellsPerFamily[numFamilies - 1]++;
      rowTotalBytes += cells[i].column().length() + cells[i].value().length();
      keyvals[i] = new VeskKeyValue();
      keyvals[i].timestamp = cells[i].version();
      keyvals[i].firstCell = i == 0 || !sameColumn(cells[i - 1], cells[i]);
      keyvals[i].lastCell = i == numCells - 1 || !sameColumn(cells[i], cells[i + 1]);
    }
    if (type == PACKED_PUT || type == PACKED_DELETE)
      pack(cells);
    else
      copy(cells);
  }

  /** The library calls this on the first of the asynchronous puts that it has sent together. */
  public void done() {
    List<VeskPut> chain = new ArrayList<>();
    for (VeskPut put = this; put != null; put = put.next) chain.add(put);
    if (listener != null)
      listener.completed(chain, status);
  }

  private static boolean sameColumn(Cell a, Cell b) {
    return a.family() == b.family() && a.column().equals(b.column());
  }

  private void pack(Cell[] cells) {
    StringBuilder all = new StringBuilder();
    for (int i = 0; i < numCells; i++) {
      keyvals[i].columnOff = all.length();
      keyvals[i].columnLen = cells[i].column().length();
      all.append(cells[i].column());
      keyvals[i].valueOff = all.length();
      keyvals[i].valueLen = cells[i].value().length();
      all.append(cells[i].value());
    }
    byte[] shared = Cell.bytes(all.toString());
    for (VeskKeyValue keyval : keyvals) keyval.serializedKeyValue = shared;
  }

  private void copy(Cell[] cells) {
    for (int i = 0; i < numCells; i++) {
      keyvals[i].qualifier = Cell.bytes(cells[i].column());
      keyvals[i].value = Cell.bytes(cells[i].value());
    }
  }
}
