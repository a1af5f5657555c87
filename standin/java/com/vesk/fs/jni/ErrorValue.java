package com.vesk.fs.jni;

/** What a native has to say besides its result. Natives never clear it: use one for each call. */
public final class ErrorValue {
  public int error;
  /** The file that readRPC read. */
  public long fileptr;
  /** With VeskClient.CROSS_CLUSTER, the path with which to try again. */
  public String trailpath;
  /** The directory that mkdirs made. */
  public String fid;
}
