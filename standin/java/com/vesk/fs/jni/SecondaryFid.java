package com.vesk.fs.jni;

/** The chunk of a file that was read last. Passing it to the next readRPC saves a lookup. */
public final class SecondaryFid {
  public int cid, cinum, uniq;
  /** The index of the chunk. */
  public long offset = -1;
}
