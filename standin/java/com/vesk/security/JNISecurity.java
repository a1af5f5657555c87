package com.vesk.security;

import com.vesk.NativeLibrary;

/**
 * The process's cluster options, keys, tickets and blacklist. Errors are positive numbers: either
 * the result, or stored in {@code errobj} with a null result. Tickets cross as serialised messages
 * and keys as their 32 bytes. None of these needs VeskClient.init.
 */
public final class JNISecurity {
  static {
    NativeLibrary.load();
  }

  public static final int VIZE_KEY = 0;
  public static final int SERVER_KEY = 1;
  public static final int VSK_UTIL_KEY = 2;

  /** Receives the error number of a security native. */
  public static class MutableErr {
    public int value;

    public void SetValue(int value) {
      this.value = value;
    }
  }

  public static native int Initialize();

  // Options. Reading one throws IllegalArgumentException until parsing is done.

  public static native void SetParsingDone();

  public static native boolean IsParsingDone();

  public static native boolean IsSecurityEnabled(String clusterName);

  public static native boolean IsKerberosEnabled(String clusterName);

  public static native int GetVizeHttpsPort(String clusterName);

  public static native String GetVizePrincipal(String clusterName);

  public static native String GetClusterOption(String clusterName, String key);

  public static native int SetClusterOption(String clusterName, String key, String value);

  // The stores.

  public static native String GetUserTicketAndKeyFileLocation();

  public static native int SetTicketAndKeyInternal(
      int keyType, String clusterName, byte[] ticketAndKey);

  public static native int SetTicketAndKeyFileInternal(int keyType, String ticketFile);

  public static native int SetKeyInternal(int keyType, byte[] key);

  public static native int SetKeyFileInternal(int keyType, String keyFile);

  public static native byte[] GetKeyInternal(int keyType, MutableErr errobj);

  public static native byte[] GetTicketAndKeyForClusterInternal(
      int keyType, String clusterName, MutableErr errobj);

  /** {@code bindings} come from RpcNative, and lead to the cluster's VIZEs. */
  public static native int PopulateServerKeyAndTicket(long[] bindings, String clusterName);

  // Tickets. Times are in seconds.

  public static native byte[] GenerateTicketAndKeyInternal(int keyType, String userName, int uid,
      int[] gids, long expiryTime, long maxRenewableTimeSec, boolean isExternal, MutableErr errobj);

  public static native byte[] GenerateTicketAndKeyUsingServerKeyInternal(int keyType, byte[] key,
      String userName, int uid, int[] gids, long expiryTime, long maxRenewableTimeSec,
      boolean isExternal, MutableErr errobj);

  public static native byte[] RenewTicketAndKeyInternal(
      int keyType, byte[] ticketAndKey, long expiryTime, MutableErr errobj);

  public static native byte[] DecryptTicketInternal(byte[] encryptedTicket, MutableErr errobj);

  /** The times are in milliseconds. */
  public static native void BlacklistAndCloseConnections(
      int[] uids, long[] blacklistTimes, boolean reinitBlacklist);

  public static native void RemoveFromBlacklist(int[] uids);

  // Cryptography.

  public static native byte[] Encrypt(byte[] key, byte[] data, MutableErr errobj);

  public static native byte[] Decrypt(byte[] key, byte[] envelope, MutableErr errobj);

  public static native byte[] EncodeDataForWritingToKeyFile(byte[] data, MutableErr errobj);

  public static native byte[] DecodeDataFromKeyFile(byte[] text, MutableErr errobj);

  /** SHA-256, whatever the type. */
  public static native byte[] GetHash(int hashType, byte[] data);

  public static native void GenerateRandomBlock(byte[] block);

  public static native long GenerateRandomNumber();

  private JNISecurity() {}
}
