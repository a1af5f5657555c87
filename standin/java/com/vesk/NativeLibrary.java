package com.vesk;

/** Loads libVeskClient.so from java.library.path. Every class with natives calls this first. */
public final class NativeLibrary {
  public static void load() {
    System.loadLibrary("VeskClient");
  }

  private NativeLibrary() {}
}
