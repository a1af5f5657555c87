package com.vesk.fs.jni;

/** One get. Any class with these fields would do. */
public final class VeskGet {
  public byte[] key;
  public VeskRowConstraint rowConstraint = new VeskRowConstraint();
  /** A serialized FilterMsg, or null. */
  public byte[] filter;

  /** Left alone when there is no such row. */
  public VeskResult result = new VeskResult();
  /** In the first get of a call: what to give to FreeArena. 0 after a failure. */
  public long arenaAddr;

  public VeskGet(String key) {
    this.key = Cell.bytes(key);
  }
}
