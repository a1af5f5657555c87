package com.vesk.fs.jni;

/** What RpcNative.waitForRequest tells about a call. It may be used again for the next one. */
public class RpcCallContext {
  public long binding;
  public long context;
  public long peerIpPort;
  public int programId;
  public int procedureId;
  public boolean allowsImpersonation;
  /** The CredentialsMsg of the caller's ticket; null on a connection that is not secure. */
  public byte[] credsArray;
}
