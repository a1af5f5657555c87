package com.vesk.security;

import com.vesk.NativeLibrary;

/** The machine's users and groups. Every failure is a SecurityException. */
public final class UnixUserGroupHelper {
  static {
    NativeLibrary.load();
  }

  public native String getUsername(int uid);

  /** The name of the process's real user, or the uid in decimal when it has none. */
  public native String getLoggedinUsername();

  public native int getUserId(String user);

  public native String getGroupname(int gid);

  public native int getGroupId(String group);

  /** Includes the primary group. */
  public native int[] getGroups(String user);

  /** Changes the user of every thread, and leaves the groups as they are. */
  public native void setUID(String user);
}
