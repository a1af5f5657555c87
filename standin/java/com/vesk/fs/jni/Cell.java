package com.vesk.fs.jni;

import java.nio.charset.StandardCharsets;

/** One version of one column. Here a String stands for bytes, one in each character. */
public record Cell(int family, String column, long version, String value) {
  /** As a version: the server's time when it is put, and the newest when it is deleted. */
  public static final long LATEST = Long.MAX_VALUE;

  public static byte[] bytes(String text) {
    return text.getBytes(StandardCharsets.ISO_8859_1);
  }

  public static String text(byte[] bytes) {
    return new String(bytes, StandardCharsets.ISO_8859_1);
  }
}
