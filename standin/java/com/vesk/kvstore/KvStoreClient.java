package com.vesk.kvstore;

import com.vesk.NativeLibrary;

/**
 * Manages key-value stores on one file server, without a VIZE. Calls run under the identity that
 * the thread has. File ids cross as serialized FidMsg messages.
 */
public final class KvStoreClient {
  static {
    NativeLibrary.load();
  }

  /** A client of root container 1 at 127.0.0.1:5660, or 0. */
  public native long OpenClient(String cluster);

  /** A client, or 0. {@code fsH} is a dotted IPv4 address. */
  public native long OpenClientWithCid(String cluster, int rootCid, String fsH, int fsPort);

  public native void CloseClient(long clntPtr);

  /** Pins or unpins the cached location of a container. */
  public native void setNoDelete(long clntPtr, int cid, boolean val);

  /** Makes a store and the directories above it. 0 or an error number. */
  public native int create(long cptr, String path, int mode, int keytype);

  /** The file id of anything, or null. */
  public native byte[] lookup(long clntPtr, String path);

  /** Removes a store, and nothing else. 0, an error number or -1. */
  public native int remove(long clntPtr, String path);

  /** The key type of a store; 0 on failure. */
  public native int gettype(long clntPtr, byte[] fid);
}
