package com.vesk.fs.jni;

/** One cell of a VeskPut, whose type says which fields hold its bytes. */
public final class VeskKeyValue {
  /** For the packed types. Any number of cells may share it. */
  public byte[] serializedKeyValue;
  public int columnOff, columnLen, valueOff, valueLen;

  /** For the other types. */
  public byte[] qualifier, value;

  /** Whether it is the first, and the last, of its column's versions. */
  public boolean firstCell, lastCell;
  /** In a PACKED_DELETE: only this very version goes. */
  public boolean deleteColumn;
  public long timestamp;
}
