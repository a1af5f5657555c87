import static com.vesk.security.JNISecurity.*;
import static java.nio.charset.StandardCharsets.US_ASCII;

import com.vesk.fs.Clusters;
import com.vesk.fs.jni.RpcNative;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.HexFormat;
import java.util.function.Function;

/** None of these starts the file client: the security natives must work without it. */
final class SecurityCases {
  static final byte[] KEY = Check.randomBytes(32, 1);
  static final byte[] OTHER_KEY = Check.randomBytes(32, 2);
  static final long FAR_FUTURE = 7_000_000_000L;

  private static final int ENOENT = 2, EINVAL = 22, ETIME = 62, EBADMSG = 74, EKEYREVOKED = 128;
  private static final byte[] NOT_A_MESSAGE = {0x0a, 0x7f};

  private static byte[] ok(Function<MutableErr, byte[]> call) {
    MutableErr err = new MutableErr();
    byte[] result = call.apply(err);
    Check.equal(err.value, 0);
    Check.that(result != null);
    return result;
  }

  private static void fails(int error, Function<MutableErr, byte[]> call) {
    MutableErr err = new MutableErr();
    Check.equal(call.apply(err), null);
    Check.equal(err.value, error);
  }

  private static void refused(String text, Check.Action action) {
    Check.equal(
        Check.thrown(IllegalArgumentException.class, action).getMessage(), "JNISecurity_" + text);
  }

  /** An external ticket that names nothing but a uid. */
  private static byte[] issue(int uid, byte[] serverKey, long expiry, MutableErr err) {
    return GenerateTicketAndKeyUsingServerKeyInternal(
        SERVER_KEY, serverKey, null, uid, null, expiry, 0, true, err);
  }

  static byte[] ticketFor(int uid, byte[] serverKey, long expiry) {
    return ok(e -> issue(uid, serverKey, expiry, e));
  }

  /** The first field of a TicketAndKey, for tickets of less than 128 bytes. */
  private static byte[] sealedPart(byte[] ticketAndKey) {
    return Arrays.copyOfRange(ticketAndKey, 2, 2 + ticketAndKey[1]);
  }

  private static Path inHome(String name) {
    return Path.of(System.getenv("VESK_HOME"), name);
  }

  static void options() {
    Check.equal(Initialize(), 0);
    String early = ": called before Parsing Done", noName = ": NULL cluster name argument";
    for (String cluster : new String[] {"c", null}) {
      String complaint = cluster == null ? noName : early;
      refused("IsSecurityEnabled" + complaint, () -> IsSecurityEnabled(cluster));
      refused("IsKerberosEnabled" + complaint, () -> IsKerberosEnabled(cluster));
      refused("GetVizeHttpsPort" + complaint, () -> GetVizeHttpsPort(cluster));
      refused("GetVizePrincipal" + complaint, () -> GetVizePrincipal(cluster));
      refused("GetClusterOption" + complaint, () -> GetClusterOption(cluster, "secure"));
    }
    refused("GetClusterOption" + noName, () -> GetClusterOption("c", null));
    refused("SetClusterOption" + noName, () -> SetClusterOption("c", "secure", null));
    Check.that(!IsParsingDone());
    SetParsingDone();
    Check.that(IsParsingDone());

    Check.equal(SetClusterOption("c", "secure", "true"), 0);
    Check.equal(SetClusterOption("c", "secure", "false"), EINVAL);
    Check.equal(SetClusterOption("c", "vizeHttpsPort", "8443"), 0);
    Check.equal(SetClusterOption("c", "vizePrincipal", "vize/h\u00f6st"), 0);
    Check.equal(SetClusterOption("k", "kerberosEnable", "true"), 0);
    Check.equal(SetClusterOption("k", "vizePrincipal", "p".repeat(4096)), 0);
    Check.that(IsSecurityEnabled("c") && !IsSecurityEnabled("k"));
    Check.that(IsKerberosEnabled("k") && !IsKerberosEnabled("c"));
    Check.equal(GetVizeHttpsPort("c"), 8443);
    Check.equal(GetVizePrincipal("c"), "vize/h\u00f6st");
    Check.equal(GetVizePrincipal("k"), null);
    Check.equal(GetClusterOption("c", "vizeHttpsPort"), "8443");
    Check.equal(GetClusterOption("c", "unknown"), null);
  }

  static void envelope() {
    byte[] plain = "hello".getBytes(US_ASCII);
    byte[] sealed = ok(e -> Encrypt(KEY, plain, e));
    Check.equal(sealed.length, 37);
    Check.equal(ok(e -> Decrypt(KEY, sealed, e)), plain);
    byte[] large = Check.randomBytes(100_000, 3);
    Check.equal(Decrypt(KEY, Encrypt(KEY, large, null), null), large);
    Check.equal(ok(e -> Encrypt(KEY, new byte[0], e)), new byte[0]);
    Check.equal(ok(e -> Decrypt(KEY, new byte[0], e)), new byte[0]);

    fails(EINVAL, e -> Decrypt(OTHER_KEY, sealed, e));
    sealed[18] ^= 1;
    for (byte[] bad : new byte[][] {sealed, new byte[1], new byte[31], new byte[32], null}) {
      fails(EINVAL, e -> Decrypt(KEY, bad, e));
    }
    for (byte[] badKey : new byte[][] {new byte[16], null}) {
      fails(EINVAL, e -> Encrypt(badKey, new byte[0], e));
      fails(EINVAL, e -> Decrypt(badKey, new byte[0], e));
    }
    fails(EINVAL, e -> Encrypt(KEY, null, e));
    fails(EINVAL, e -> Encrypt(KEY, new byte[(256 << 20) + 1], e));

    Check.equal(Encrypt(null, plain, null), null);
    MutableErr throwing = new MutableErr() {
      @Override
      public void SetValue(int value) {
        throw new IllegalStateException();
      }
    };
    Check.thrown(IllegalStateException.class, () -> Encrypt(null, plain, throwing));
  }

  static void hashAndRandom() {
    for (int type : new int[] {0, 9}) {
      Check.equal(HexFormat.of().formatHex(GetHash(type, "abc".getBytes(US_ASCII))),
          "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    }
    Check.equal(GetHash(0, new byte[0]).length, 32);
    Check.equal(GetHash(0, null), null);

    byte[] block = new byte[10_000];
    GenerateRandomBlock(block);
    for (int at = 0; at < block.length; at += 16) {
      Check.that(!Arrays.equals(block, at, at + 16, new byte[16], 0, 16));
    }
    GenerateRandomBlock(null);
    Check.that(GenerateRandomNumber() != GenerateRandomNumber());
  }

  static void keyFileCodec() throws IOException {
    for (int length : new int[] {1, 2, 3, 1000}) {
      byte[] data = Check.randomBytes(length, length);
      byte[] text = ok(e -> EncodeDataForWritingToKeyFile(data, e));
      Check.equal(text.length, (length + 32 + 2) / 3 * 4);
      Check.equal(ok(e -> DecodeDataFromKeyFile(text, e)), data);
      byte[] spaced = ("        " + new String(text, US_ASCII) + "\n").getBytes(US_ASCII);
      Check.equal(ok(e -> DecodeDataFromKeyFile(spaced, e)), data);
    }
    for (byte[] empty : new byte[][] {new byte[0], null}) {
      fails(EINVAL, e -> EncodeDataForWritingToKeyFile(empty, e));
      fails(EINVAL, e -> DecodeDataFromKeyFile(empty, e));
    }
    for (String bad : new String[] {"AAAA", "A".repeat(48)}) {
      fails(EINVAL, e -> DecodeDataFromKeyFile(bad.getBytes(US_ASCII), e));
    }

    byte[] keyMessage = Arrays.copyOf(new byte[] {0x0a, 32}, 34);
    System.arraycopy(KEY, 0, keyMessage, 2, 32);
    Path file = Files.write(inHome("key"), EncodeDataForWritingToKeyFile(keyMessage, null));
    Check.equal(SetKeyFileInternal(3, file.toString()), EINVAL);
    Check.equal(SetKeyFileInternal(VSK_UTIL_KEY, null), EINVAL);
    Check.equal(SetKeyFileInternal(VSK_UTIL_KEY, file.toString()), 0);
    Check.equal(ok(e -> GetKeyInternal(VSK_UTIL_KEY, e)), KEY);
  }

  static void stores() throws IOException {
    String cluster = Clusters.defaultName();
    String userFile = GetUserTicketAndKeyFileLocation();
    Check.equal(userFile, System.getenv("VESK_TICKETFILE_LOCATION"));
    byte[] fromFile = ok(e -> GetTicketAndKeyForClusterInternal(SERVER_KEY, cluster, e));
    fails(ENOENT, e -> GetTicketAndKeyForClusterInternal(VIZE_KEY, cluster, e));
    Check.equal(SetTicketAndKeyFileInternal(VIZE_KEY, userFile), 0);
    Check.equal(ok(e -> GetTicketAndKeyForClusterInternal(VIZE_KEY, cluster, e)), fromFile);
    Check.equal(SetTicketAndKeyFileInternal(VIZE_KEY, userFile + ".absent"), ENOENT);
    Check.equal(SetTicketAndKeyFileInternal(VIZE_KEY, null), EINVAL);

    byte[] ticket = ticketFor(77, KEY, FAR_FUTURE);
    for (String name : new String[] {"other", null}) {
      Check.equal(SetTicketAndKeyInternal(VSK_UTIL_KEY, name, ticket), 0);
      Check.equal(ok(e -> GetTicketAndKeyForClusterInternal(VSK_UTIL_KEY, name, e)), ticket);
    }
    Check.equal(SetTicketAndKeyInternal(SERVER_KEY, "other", NOT_A_MESSAGE), EBADMSG);
    Check.equal(SetTicketAndKeyInternal(SERVER_KEY, "other", null), EINVAL);

    for (int badType : new int[] {-1, 3}) {
      Check.equal(SetTicketAndKeyInternal(badType, "other", ticket), EINVAL);
      Check.equal(SetKeyInternal(badType, KEY), EINVAL);
      fails(EINVAL, e -> GetKeyInternal(badType, e));
    }
    Check.equal(SetKeyInternal(SERVER_KEY, null), EINVAL);
    fails(ENOENT, e -> GetKeyInternal(SERVER_KEY, e));
    Check.equal(SetKeyInternal(SERVER_KEY, KEY), 0);
    Check.equal(ok(e -> GetKeyInternal(SERVER_KEY, e)), KEY);
  }

  /** Takes the cluster's key from a file, and leaves two tickets in files for the test to open. */
  static void issuesAndRenews() throws IOException {
    byte[] key = Files.readAllBytes(inHome("key"));
    int[] gids = {5, -2};
    long limit = 2 * FAR_FUTURE;
    fails(ENOENT, e -> GenerateTicketAndKeyInternal(SERVER_KEY, "ann", 77, gids, 1, 0, true, e));
    Check.equal(SetKeyInternal(SERVER_KEY, key), 0);
    byte[] issued = ok(
        e -> GenerateTicketAndKeyInternal(SERVER_KEY, "ann", 77, gids, FAR_FUTURE, limit, true, e));
    Files.write(inHome("issued"), issued);
    Files.write(inHome("renewed"),
        ok(e -> RenewTicketAndKeyInternal(SERVER_KEY, issued, FAR_FUTURE + 1, e)));
    Files.write(inHome("opened"), ok(e -> DecryptTicketInternal(sealedPart(issued), e)));

    fails(EBADMSG, e -> RenewTicketAndKeyInternal(SERVER_KEY, NOT_A_MESSAGE, FAR_FUTURE, e));
    fails(EINVAL, e -> GenerateTicketAndKeyInternal(3, "ann", 77, gids, 1, 0, true, e));
    fails(EINVAL, e -> GenerateTicketAndKeyInternal(SERVER_KEY, "ann", 77, gids, -1, 0, true, e));
    fails(EINVAL, e -> issue(77, key, -1, e));
    fails(EINVAL, e -> issue(77, new byte[16], 1, e));
    fails(ETIME, e -> DecryptTicketInternal(sealedPart(ticketFor(77, key, 1)), e));
    fails(EINVAL, e -> DecryptTicketInternal(sealedPart(ticketFor(77, KEY, FAR_FUTURE)), e));
    fails(EINVAL, e -> DecryptTicketInternal(null, e));
  }

  static void blacklist() {
    Check.equal(SetKeyInternal(SERVER_KEY, KEY), 0);
    byte[] sealed = sealedPart(ticketFor(77, KEY, FAR_FUTURE));
    int[] user = {77};
    long[] now = {System.currentTimeMillis()};

    String add = "BlacklistAndCloseConnections: ";
    refused(add + "No user ids to be blacklisted.",
        () -> BlacklistAndCloseConnections(null, now, false));
    refused(add + "No blacklisting times specified.",
        () -> BlacklistAndCloseConnections(user, new long[0], false));
    refused(add + "Number of user ids does not equal number of blacklist times passed",
        () -> BlacklistAndCloseConnections(new int[] {77, 78}, now, false));
    refused("RemoveFromBlacklist: No user ids to be removed.", () -> RemoveFromBlacklist(null));

    for (boolean withServer : new boolean[] {false, true}) {
      if (withServer) {
        Check.that(RpcNative.init(0, null) > 0);
      }
      ok(e -> DecryptTicketInternal(sealed, e));
      BlacklistAndCloseConnections(user, now, false);
      fails(EKEYREVOKED, e -> DecryptTicketInternal(sealed, e));
      RemoveFromBlacklist(user);
      ok(e -> DecryptTicketInternal(sealed, e));

      BlacklistAndCloseConnections(user, now, false);
      BlacklistAndCloseConnections(new int[] {78}, now, false);
      fails(EKEYREVOKED, e -> DecryptTicketInternal(sealed, e));
      BlacklistAndCloseConnections(new int[] {78}, now, true);
      ok(e -> DecryptTicketInternal(sealed, e));
    }
  }

  static void fetchesTheServerKey() throws IOException {
    String cluster = Clusters.defaultName();
    Check.equal(SetClusterOption(cluster, "secure", "true"), 0);
    Check.equal(
        SetTicketAndKeyFileInternal(VIZE_KEY, inHome("conf/veskserverticket").toString()), 0);
    Check.that(RpcNative.init(0, null) > 0);
    long vize = Clusters.defaultVizes()[0];
    long[] bindings = {
        RpcNative.createBindingFor((int) (vize >> 32), (int) vize, cluster, VIZE_KEY)};

    String name = "PopulateServerKeyAndTicket: ";
    refused(name + "NULL cluster name argument", () -> PopulateServerKeyAndTicket(null, null));
    for (long[] bad : new long[][] {null, {}, {bindings[0], bindings[0] + 8}}) {
      refused(
          name + "No Bindings passed in argument", () -> PopulateServerKeyAndTicket(bad, cluster));
    }
    Check.equal(PopulateServerKeyAndTicket(bindings, cluster), 0);
    Files.write(inHome("key"), ok(e -> GetKeyInternal(SERVER_KEY, e)));
    Files.write(
        inHome("ticket"), ok(e -> GetTicketAndKeyForClusterInternal(SERVER_KEY, cluster, e)));
  }
}
