package com.vesk.fs.jni;

/** What to scan. Any class with these fields would do. */
public final class VeskScan {
  /** From the one up to, but without, the other. An empty key leaves that end open. */
  public byte[] startRow, stopRow;
  public VeskRowConstraint rowConstraint = new VeskRowConstraint();
  /** A serialized FilterMsg, or null. */
  public byte[] filter;
  public boolean shouldFlush;
  /** The library insists on these two, but does not read them. */
  public int batch, caching;

  public VeskScan(String startRow, String stopRow) {
    this.startRow = Cell.bytes(startRow);
    this.stopRow = Cell.bytes(stopRow);
  }
}
