import com.vesk.security.UnixUserGroupHelper;
import java.util.Arrays;

final class UserGroupCases {
  private static final UnixUserGroupHelper users = new UnixUserGroupHelper();
  private static final int UNUSED_ID = 2_000_000_123;

  private static void refused(String text, Check.Action action) {
    Check.equal(Check.thrown(SecurityException.class, action).getMessage(), text);
  }

  static void lookups(String user, String uid, String group, String gid) {
    Check.equal(users.getUserId(user), Integer.parseInt(uid));
    Check.equal(users.getUsername(Integer.parseInt(uid)), user);
    Check.equal(users.getGroupId(group), Integer.parseInt(gid));
    Check.equal(users.getGroupname(Integer.parseInt(gid)), group);
    Check.that(Arrays.stream(users.getGroups(user)).anyMatch(g -> g == Integer.parseInt(gid)));

    refused("Unknown uid", () -> users.getUsername(UNUSED_ID));
    refused("Unknown gid", () -> users.getGroupname(UNUSED_ID));
    for (String name : new String[] {"", null}) {
      String fault = name == null ? "Missing" : "Unknown";
      refused(fault + " username", () -> users.getUserId(name));
      refused(fault + " username", () -> users.getGroups(name));
      refused(fault + " username", () -> users.setUID(name));
      refused(fault + " groupname", () -> users.getGroupId(name));
    }
  }

  static void changesTheUser(String current) throws Exception {
    // These load the classes that the new user may be unable to read.
    refused("Unknown username", () -> users.setUID("no such user"));
    Check.inThreads(1, i -> Check.equal(users.getLoggedinUsername(), current));

    if (current.equals("root")) {
      Check.inThreads(1, i -> users.setUID("nobody"));
      Check.equal(users.getLoggedinUsername(), "nobody");
    }
    refused("Cannot setuid for the process", () -> users.setUID("root"));
  }
}
