package com.vesk.security;

public final class JNISecurity {
  /** Receives the error number of a security native. */
  public static class MutableErr {
    public int value;

    public void SetValue(int value) {
      this.value = value;
    }
  }
}
