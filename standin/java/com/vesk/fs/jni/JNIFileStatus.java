package com.vesk.fs.jni;

/**
 * The attributes of one entry. Times are in milliseconds. The volume... components describe the
 * link through which the root of a volume was reached.
 */
public record JNIFileStatus(long length, boolean isDirectory, boolean isTable, int replication,
    long chunkSize, long mtime, long atime, short mode, String owner, String group,
    String authority, String symlinkTarget, String path, boolean canCompress, String compression,
    int cid, int cinum, int uniq, String volumeName, int volumeLinkCid, int volumeLinkCinum,
    int volumeLinkUniq, int volumeLinkType, boolean wireSecurityEnabled) {
  /** The file id as the natives take it. */
  public String fid() {
    return Integer.toUnsignedString(cid) + "." + Integer.toUnsignedString(cinum) + "."
        + Integer.toUnsignedString(uniq);
  }
}
