package com.vesk.fs.jni;

/** A range of a file and the servers that hold it. The names and the master are "host:port". */
public record JNIBlockLocation(String[] names, String[] hosts, String master, long offset,
    long length, int cid, int cinum, int uniq, long diskBlocks) {}
