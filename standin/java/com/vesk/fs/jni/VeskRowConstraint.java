package com.vesk.fs.jni;

import java.util.Arrays;

/** Which cells of a row are meant. A new one means the newest version of every column. */
public final class VeskRowConstraint {
  public int numFamilies;
  public int[] families, columnsPerFamily;
  public int numColumns;
  /** Family after family. */
  public byte[][] columns;

  public long minStamp = 0, maxStamp = Long.MAX_VALUE;
  public int maxVersions = 1;

  /** Adds some columns of a family, or with no names all of them. */
  public VeskRowConstraint add(int family, String... names) {
    families = with(families, family);
    columnsPerFamily = with(columnsPerFamily, names.length);
    numFamilies++;
    columns = Arrays.copyOf(columns == null ? new byte[0][] : columns, numColumns + names.length);
    for (String name : names) columns[numColumns++] = Cell.bytes(name);
    return this;
  }

  private int[] with(int[] array, int last) {
    int[] longer = Arrays.copyOf(array == null ? new int[0] : array, numFamilies + 1);
    longer[numFamilies] = last;
    return longer;
  }
}
