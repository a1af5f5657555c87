package com.vesk.fs.jni;

import com.vesk.NativeLibrary;

/** The library's transport, for calls whose messages Java encodes itself. */
public final class RpcNative {
  static {
    NativeLibrary.load();
  }

  /** The port that is listened on, or a negative error; {@code port} if the server runs already. */
  public static native int init(int port, String clusterName);

  public static native int initAndExport(int port, String clusterName, int[] programIds);

  public static native void registerProgramId(int programId);

  // Calling.

  /** 0 before the server runs. */
  public static native long createBindingFor(int ipaddr, int port, String clusterName, int keyType);

  public static native long createBindingForIps(
      int[] ipaddrs, int port, String clusterName, int keyType);

  /** The address in the high half and the port in the low one. */
  public static native long getIpPortFromBinding(long binding);

  public static native void doNotTimeout(long binding);

  /** Null for an empty reply and for a failure, except that a ticket's fault is thrown. */
  public static native byte[] sendRequest(long binding, int progId, int procId, byte[] request);

  // Serving.

  public static native void setAllowImpersonation(long binding);

  /** Cannot be interrupted, so call it on a daemon thread. {@code call} is like RpcCallContext. */
  public static native byte[] waitForRequest(Object call);

  public static native void sendReply(long binding, long context, byte[] reply);

  public static native void rejectCall(long binding, long context);

  private RpcNative() {}
}
