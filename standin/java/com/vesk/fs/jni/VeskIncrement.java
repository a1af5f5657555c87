package com.vesk.fs.jni;

/** An increment of some counters of one row. Any class with these fields would do. */
public final class VeskIncrement {
  public byte[] key;
  public VeskRowConstraint rowConstraint;
  /** One for each column of the constraint. */
  public long[] deltas;

  /** The answer. */
  public long[] newValues;
  public long timestamp;

  public VeskIncrement(String key, VeskRowConstraint columns, long... deltas) {
    this.key = Cell.bytes(key);
    this.rowConstraint = columns;
    this.deltas = deltas;
  }
}
