import static com.vesk.fs.jni.RpcNative.*;
import static com.vesk.security.JNISecurity.SERVER_KEY;

import com.vesk.fs.jni.RpcCallContext;
import com.vesk.security.JNISecurity;
import com.vesk.security.VeskSecurityException;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.concurrent.CompletableFuture;

final class RpcCases {
  private static final int LOOPBACK = 0x7f000001;
  private static final int PROGRAM = 700, EARLY_PROGRAM = 701, LATE_PROGRAM = 702;
  private static final int ECHO = 1, REJECT = 2, DESCRIBE = 3, TRUST = 4, BLACKLIST = 5;
  private static final int NO_TIMEOUT = 0x8000;
  private static final int UID = 77;
  private static final byte[] BYTE = {42};

  // ---- A server.

  static void serve(String secure) {
    JNISecurity.SetClusterOption("c", "secure", secure);
    JNISecurity.SetKeyInternal(SERVER_KEY, SecurityCases.KEY);
    registerProgramId(EARLY_PROGRAM);
    int port = initAndExport(0, "c", new int[] {1, PROGRAM});
    registerProgramId(1);
    registerProgramId(LATE_PROGRAM);
    // Some of these are still waiting when the JVM exits.
    for (int i = 0; i < 4; i++) {
      Thread thread = new Thread(RpcCases::answerCalls);
      thread.setDaemon(true);
      thread.start();
    }
    Harness.pause("listening", port);
  }

  private static void answerCalls() {
    RpcCallContext call = new RpcCallContext();
    while (true) {
      byte[] request = waitForRequest(call);
      if (call.procedureId == REJECT) {
        rejectCall(call.binding, call.context);
      } else if (call.procedureId == TRUST) {
        setAllowImpersonation(call.binding);
      } else if (call.procedureId == BLACKLIST) {
        blacklistTheCaller();
      }
      sendReply(
          call.binding, call.context, call.procedureId == DESCRIBE ? describe(call) : request);
    }
  }

  private static void blacklistTheCaller() {
    long[] now = {System.currentTimeMillis()};
    JNISecurity.BlacklistAndCloseConnections(new int[] {UID}, now, false);
  }

  private static byte[] describe(RpcCallContext call) {
    String text =
        call.programId + " " + call.allowsImpersonation + " " + Arrays.toString(call.credsArray);
    return text.getBytes(StandardCharsets.US_ASCII);
  }

  // ---- Its callers.

  private static String description(long binding, int program) {
    return new String(sendRequest(binding, program, DESCRIBE, BYTE), StandardCharsets.US_ASCII);
  }

  private static void echoesInThreads(long binding) throws Exception {
    Check.inThreads(8, thread -> {
      for (int size : new int[] {1, 1500, 70_000, 4 << 20}) {
        byte[] request = Check.randomBytes(size, thread);
        Check.equal(sendRequest(binding, PROGRAM, ECHO, request), request);
      }
    });
  }

  static void callOpenServer(String port) throws Exception {
    Check.that(init(0, null) > 0);
    JNISecurity.SetParsingDone();
    int[] addresses = {LOOPBACK, LOOPBACK + 1};
    long binding = createBindingForIps(addresses, Integer.parseInt(port), "c", SERVER_KEY);
    echoesInThreads(binding);
    for (int program : new int[] {PROGRAM, EARLY_PROGRAM, LATE_PROGRAM}) {
      Check.equal(description(binding, program), program + " true null");
    }
    Check.equal(sendRequest(binding, PROGRAM, REJECT, BYTE), null);
    Check.equal(sendRequest(binding, PROGRAM, ECHO, new byte[0]), null);
    Check.equal(sendRequest(binding, PROGRAM, ECHO, null), null);
    Check.equal(sendRequest(binding, PROGRAM, REJECT | NO_TIMEOUT, BYTE), null);
    doNotTimeout(binding);
    Check.equal(sendRequest(binding, PROGRAM, ECHO, BYTE), BYTE);
    Check.equal(sendRequest(binding, LATE_PROGRAM + 1, ECHO, BYTE), null);
  }

  /** Each host has a binding of its own, and so a ticket of its own; null is none. */
  private static long bindSecurely(int host, String port, byte[] serverKey) {
    String cluster = "c" + host;
    JNISecurity.SetClusterOption(cluster, "secure", "true");
    if (serverKey != null) {
      byte[] ticket = SecurityCases.ticketFor(UID, serverKey, SecurityCases.FAR_FUTURE);
      Check.equal(JNISecurity.SetTicketAndKeyInternal(SERVER_KEY, cluster, ticket), 0);
    }
    return createBindingFor(LOOPBACK - 1 + host, Integer.parseInt(port), cluster, SERVER_KEY);
  }

  private static void refused(long binding, String text) {
    Check.equal(
        Check.thrown(VeskSecurityException.class, () -> description(binding, PROGRAM)).getMessage(),
        text + ". Retry after obtaining a new ticket using vesklogin");
  }

  static void callSecureServer(String port) throws Exception {
    Check.that(init(0, null) > 0);
    long binding = bindSecurely(1, port, SecurityCases.KEY);
    echoesInThreads(binding);
    String creds = Arrays.toString(new byte[] {0x08, UID});
    Check.equal(description(binding, PROGRAM), "700 false " + creds);
    Check.equal(sendRequest(binding, PROGRAM, TRUST, BYTE), BYTE);
    Check.equal(description(binding, PROGRAM), "700 true " + creds);

    refused(bindSecurely(2, port, null),
        "You do not have a ticket to communicate with 127.0.0.2:" + port);
    refused(bindSecurely(3, port, SecurityCases.OTHER_KEY),
        "Unable to communicate with 127.0.0.3:" + port);
    // The connection closes before the reply can leave.
    Check.equal(sendRequest(binding, PROGRAM, BLACKLIST, BYTE), null);
    refused(binding, "Unable to communicate with 127.0.0.1:" + port);
  }

  // ---- One process.

  static void startsOnce() throws Exception {
    JNISecurity.SetParsingDone();
    Check.equal(createBindingFor(LOOPBACK, 5660, "c", SERVER_KEY), 0);
    Check.equal(init(65536, null), -22);
    Check.equal(initAndExport(-1, null, new int[0]), -22);
    Check.equal(initAndExport(0, null, null), -22);
    try (ServerSocket taken = new ServerSocket(0, 1, InetAddress.getLoopbackAddress())) {
      Check.equal(init(taken.getLocalPort(), null), -98);
    }
    int port = init(0, null);
    Check.that(port > 0);
    Check.equal(initAndExport(7000, null, new int[] {PROGRAM}), 7000);
    Check.equal(
        sendRequest(createBindingFor(LOOPBACK, port, "c", SERVER_KEY), PROGRAM, ECHO, BYTE), null);

    long binding = createBindingFor(0xc0a80203, 5660, "c", SERVER_KEY);
    Check.equal(getIpPortFromBinding(binding), 0xc0a80203_0000161cL);
    Check.equal(createBindingFor(LOOPBACK, 65536, "c", SERVER_KEY), 0);
    Check.equal(createBindingFor(LOOPBACK, port, null, SERVER_KEY), 0);
    Check.equal(createBindingForIps(new int[0], port, "c", SERVER_KEY), 0);
    Check.equal(createBindingForIps(null, port, "c", SERVER_KEY), 0);
    for (long bad : new long[] {0, 8, binding + 8}) {
      Check.equal(getIpPortFromBinding(bad), 0);
      Check.equal(sendRequest(bad, PROGRAM, ECHO, BYTE), null);
      doNotTimeout(bad);
      setAllowImpersonation(bad);
      sendReply(binding, bad, BYTE);
      rejectCall(binding, bad);
    }
  }

  /** The fields of a call context, in another order. */
  static final class OtherContext {
    byte[] credsArray = BYTE;
    boolean allowsImpersonation;
    int procedureId, programId;
    long peerIpPort, context, binding;
  }

  static void answersEachCallOnce() throws Exception {
    JNISecurity.SetParsingDone();
    int port = initAndExport(0, null, new int[] {PROGRAM});
    long binding = createBindingFor(LOOPBACK, port, "c", SERVER_KEY);
    Check.equal(waitForRequest(null), null);
    Check.thrown(NoSuchFieldError.class, () -> waitForRequest(new Object()));

    var reply = CompletableFuture.supplyAsync(() -> sendRequest(binding, PROGRAM, 8, new byte[0]));
    RpcCallContext first = new RpcCallContext();
    Check.equal(waitForRequest(first), new byte[0]);
    sendReply(first.binding, first.context, BYTE);
    Check.equal(reply.get(), BYTE);

    // By now the transport may have given the first call's memory to another.
    for (byte round = 0; round < 4; round++) {
      reply = CompletableFuture.supplyAsync(() -> sendRequest(binding, PROGRAM, 9, BYTE));
      OtherContext next = new OtherContext();
      Check.equal(waitForRequest(next), BYTE);
      Check.equal(next.programId, PROGRAM);
      Check.equal(next.procedureId, 9);
      Check.equal(next.peerIpPort >> 32, LOOPBACK);
      Check.equal(next.credsArray, null);

      sendReply(first.binding, first.context, BYTE);
      rejectCall(first.binding, first.context);
      rejectCall(0, next.context);
      sendReply(next.binding, next.context, null);
      sendReply(next.binding, next.context, new byte[] {round});
      Check.equal(reply.get(), new byte[] {round});
    }
  }

  /** Run with a heap that cannot hold the request twice. */
  static void rejectsWhatItCannotHold() throws Exception {
    JNISecurity.SetParsingDone();
    int port = initAndExport(0, null, new int[] {PROGRAM});
    long binding = createBindingFor(LOOPBACK, port, "c", SERVER_KEY);
    byte[] request = new byte[12 << 20];
    var reply = CompletableFuture.supplyAsync(
        () -> sendRequest(binding, PROGRAM, ECHO | NO_TIMEOUT, request));
    Check.thrown(OutOfMemoryError.class, () -> waitForRequest(new RpcCallContext()));
    Check.equal(reply.get(), null);
  }
}
