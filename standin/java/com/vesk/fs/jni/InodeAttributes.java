package com.vesk.fs.jni;

/** An open file, and what the client knew of it at one moment. */
public final class InodeAttributes {
  public int cid, cinum, uniq;
  public long filesize, chunksize;
  public boolean compress;
  public long filePtr;

  public InodeAttributes() {}

  InodeAttributes(
      int cid, int cinum, int uniq, long filesize, long chunksize, boolean compress, long filePtr) {
    this.cid = cid;
    this.cinum = cinum;
    this.uniq = uniq;
    this.filesize = filesize;
    this.chunksize = chunksize;
    this.compress = compress;
    this.filePtr = filePtr;
  }
}
