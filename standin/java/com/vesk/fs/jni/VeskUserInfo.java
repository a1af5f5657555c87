package com.vesk.fs.jni;

/** On whose behalf a call is made. Null stands for the user of the process. */
public class VeskUserInfo {
  private final String userName;
  private final boolean impersonated;
  private int userId;
  private int[] groupIds;

  /** VeskClient.GetUserInfo fills in the ids. */
  public VeskUserInfo(String userName, boolean impersonated) {
    this.userName = userName;
    this.impersonated = impersonated;
  }

  /** An impersonated user whose ids are known. The first group is the primary one. */
  public VeskUserInfo(int userId, int... groupIds) {
    this(Integer.toString(userId), true);
    this.userId = userId;
    this.groupIds = groupIds;
  }

  public boolean IsImpersonatedUser() {
    return impersonated;
  }

  public int GetUserID() {
    return userId;
  }

  public int[] GetGroupIDList() {
    return groupIds;
  }

  public void SetUserID(int userId) {
    this.userId = userId;
  }

  public void SetGroupIDList(int[] groupIds) {
    this.groupIds = groupIds;
  }
}
