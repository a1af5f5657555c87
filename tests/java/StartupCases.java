import com.vesk.fs.Clusters;
import com.vesk.fs.jni.ErrorValue;
import com.vesk.fs.jni.Page;
import com.vesk.fs.jni.VeskClient;
import com.vesk.fs.jni.VeskUserInfo;
import java.io.File;
import java.lang.ref.WeakReference;
import java.nio.file.Files;
import java.nio.file.Path;

final class StartupCases {
  static final class NameHolder { String username; }

  /** Like ErrorValue, with every field somewhere else. */
  static final class OtherErrorValue {
    String fid;
    int before;
    String trailpath;
    long fileptr;
    int error;
  }

  static void startsOnceAndNamesTheUser() {
    NameHolder first = new NameHolder(), second = new NameHolder();
    Check.equal(Session.init(first), 0);
    Check.equal(first.username, System.getProperty("user.name"));
    VeskClient.cleanup();
    Check.equal(Session.init(second), 0);
    Check.equal(second.username, null);
    Check.equal(VeskClient.initSpoofedUser("user", 1, null, 1), 0);
  }

  static void startsWithoutWhatIsOptional() throws Exception {
    Check.equal(Session.init(new Object()), 0);
    Session s = new Session();
    Check.equal(s.natives.getStatus(s.client), null);
  }

  static void failsWithoutAClassAndRetriesCheaply() {
    Check.equal(Session.init(null), 1);
    int threads = new File("/proc/self/task").list().length;
    Check.equal(Session.init(null), 1);
    Check.equal(new File("/proc/self/task").list().length, threads);
  }

  private static native boolean writeThroughC();

  static void writesThroughBothInterfaces(String cHost) throws Exception {
    Session s = new Session();
    long file = s.create("/from-java");
    Check.equal(s.write(file, 0, "java".getBytes()), 0);
    System.load(cHost);
    Check.that(writeThroughC());
    Check.equal(s.close(file), 0);
    Check.equal(s.stat("/from-c").length(), 1);
  }

  static void closingAClientReleasesItsAuthority() throws Exception {
    Session s = new Session();
    String authority = new String("authority");
    WeakReference<String> weak = new WeakReference<>(authority);
    Check.equal(s.natives.OpenClient(Clusters.defaultName(), new long[0], authority, false), 0);
    Check.equal(s.natives.OpenClient(Clusters.defaultName(), null, authority, false), 0);
    s.natives.CloseClient(Clusters.openDefault(authority));
    s.natives.CloseClient(0);
    authority = null;
    System.gc();
    Check.equal(weak.get(), null);
  }

  static void errorObjectsMayBeOfAnyClass() throws Exception {
    Session s = new Session();
    ErrorValue usual = new ErrorValue();
    OtherErrorValue other = new OtherErrorValue();
    for (Object errorValue : new Object[] {usual, other, new Object(), null}) {
      Check.equal(
          s.natives.mkdirs(s.client, "/lnk/a/b", 0, 0755, true, 0, errorValue, true, true, null),
          VeskClient.CROSS_CLUSTER);
    }
    Object[] expected = {136, "/vesk/other/d/a/b", "0.0.0"};
    Check.equal(new Object[] {usual.error, usual.trailpath, usual.fid}, expected);
    Check.equal(new Object[] {other.error, other.trailpath, other.fid}, expected);
    Check.equal(other.before, 0);
  }

  static void userInfoIsFilledBeforeInit() throws Exception {
    VeskUserInfo root = new VeskUserInfo("root", true);
    root.SetUserID(-1);
    Check.equal(VeskClient.GetUserInfo(root), 0);
    Check.equal(root.GetUserID(), 0);
    Check.equal(root.GetGroupIDList()[0], 0);

    VeskUserInfo self = new VeskUserInfo("nobody", false);
    self.SetUserID(-1);
    Check.equal(VeskClient.GetUserInfo(self), 0);
    Check.equal(self.GetUserID(), Files.getAttribute(Path.of("/proc/self"), "unix:uid"));

    Check.equal(VeskClient.GetUserInfo(new VeskUserInfo("no such user", true)), -1);
    Check.equal(VeskClient.GetUserInfo(new VeskUserInfo(null, true)), -1);
    Check.equal(VeskClient.GetUserInfo(null), -1);
  }

  static void writeAs(Session s, String path, VeskUserInfo user) {
    long file = s.natives.create(
        s.client, path, 0, 0644, true, false, false, (short) 0, 0, false, null, user);
    Page[] pages = Page.holding(0, new byte[300_000]);
    Check.equal(VeskClient.writeRPC(s.client, file, pages, 0, false, user), 0);
    Check.equal(s.close(file), 0);
  }

  static void threadsActForTheirOwnUsers() throws Exception {
    Session s = new Session();
    Harness.pause("attached");
    Check.inThreads(2, i -> writeAs(s, "/" + (1001 + i), new VeskUserInfo(1001 + i, 50 + i)));
  }

  static void writesAsAnImpersonatedUser() throws Exception {
    writeAs(new Session(), "/f", new VeskUserInfo(1001, 50));
  }

  static void impersonatesOnlyUsersWithNames(String nameless, String named) throws Exception {
    Session s = new Session();
    VeskUserInfo stranger = new VeskUserInfo(Integer.parseInt(nameless), 50);
    s.expect(s.natives.create(s.client, "/nameless", 0, 0644, true, false, false, (short) 0, 0,
                 false, s.fresh(), stranger),
        0L, -13);
    writeAs(s, "/named", new VeskUserInfo(Integer.parseInt(named), 50));
  }

  static void writesAsAUserWithoutGroups() throws Exception {
    writeAs(new Session(), "/f", new VeskUserInfo(1001, (int[]) null));
  }

  static void aUserWhoThrowsChangesNothing() throws Exception {
    Session s = new Session();
    s.natives.getattr(s.client, "/", false, null, null, new VeskUserInfo(1001, (int[]) null));
    VeskUserInfo broken = new VeskUserInfo(1002) {
      @Override
      public int GetUserID() {
        throw new IllegalStateException();
      }
    };
    Harness.pause("before");
    Check.thrown(IllegalStateException.class,
        () -> s.natives.remove(s.client, "/link", false, s.fresh(), broken));
    Check.equal(s.last.error, -1);
    Harness.pause("after");
    Check.equal(s.natives.readlink(s.client, "/link", null), "/target");
  }
}
