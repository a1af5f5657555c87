package com.vesk.fs.jni;

/** The space of a cluster, in bytes. */
public record JNIFsStatus(long capacity, long used, long remaining) {}
