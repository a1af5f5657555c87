package com.vesk.fs.jni;

import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.List;

/** One row, as offsets into the library's memory. Read it before that is freed. */
public final class VeskResult {
  /** Null until the result is filled. In a scan it starts with the key. */
  public ByteBuffer bbuf;
  public int bufSize, keyLength;

  /** For each family. Despite its name, the second counts columns. */
  public int[] cfIds, cellsPerFamily;
  /** For each column, followed by zeros up to the number of cells. */
  public int[] columnOffsets, columnLengths, versions;
  /** For each cell. */
  public int[] valueOffsets, valueLengths;
  public long[] timestamps;

  public static VeskResult[] fresh(int count) {
    VeskResult[] results = new VeskResult[count];
    for (int i = 0; i < count; i++) results[i] = new VeskResult();
    return results;
  }

  public String key() {
    return text(0, keyLength);
  }

  /** Copies, which outlive the library's memory. */
  public List<Cell> cells() {
    List<Cell> cells = new ArrayList<>();
    int column = 0;
    for (int family = 0; family < cfIds.length; family++) {
      for (int end = column + cellsPerFamily[family]; column < end; column++) {
        String name = text(columnOffsets[column], columnLengths[column]);
        for (int version = 0; version < versions[column]; version++) {
          int cell = cells.size();
          String value = text(valueOffsets[cell], valueLengths[cell]);
          cells.add(new Cell(cfIds[family], name, timestamps[cell], value));
        }
      }
    }
    return cells;
  }

  private String text(int offset, int length) {
    byte[] bytes = new byte[length];
    bbuf.get(offset, bytes);
    return Cell.text(bytes);
  }
}
