package com.vesk.fs;

import com.vesk.fs.jni.VeskClient;
import com.vesk.security.JNISecurity;
import java.io.IOException;
import java.net.InetAddress;
import java.nio.ByteBuffer;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;

/** Finds the default cluster of a stand-in's installation, whose clusters file is plain. */
public final class Clusters {
  /** The cluster's line, in words: its name, options with "=", and VIZEs as "host:port". */
  private static String[] defaultLine() throws IOException {
    Path file = Path.of(System.getenv("VESK_HOME"), "conf/vesk-clusters.conf");
    return Files.readAllLines(file).get(0).split(" +");
  }

  public static String defaultName() throws IOException {
    return defaultLine()[0];
  }

  public static long[] defaultVizes() throws IOException {
    String[] hosts =
        Arrays.stream(defaultLine()).skip(1).filter(w -> !w.contains("=")).toArray(String[] ::new);
    long[] vizes = new long[hosts.length];
    for (int i = 0; i < hosts.length; i++) vizes[i] = pack(hosts[i]);
    return vizes;
  }

  /** Turns "host:port" into a server as the natives take it. */
  public static long pack(String hostAndPort) throws IOException {
    String[] parts = hostAndPort.split(":");
    long address = ByteBuffer.wrap(InetAddress.getByName(parts[0]).getAddress()).getInt();
    return address << 32 | Integer.parseInt(parts[1]);
  }

  /** Tells the library the cluster's options: for Java it does not read the file itself. */
  public static void announceOptions() throws IOException {
    for (String word : defaultLine()) {
      String[] option = word.split("=", 2);
      if (option.length == 2) {
        JNISecurity.SetClusterOption(defaultName(), option[0], option[1]);
      }
    }
    JNISecurity.SetParsingDone();
  }

  /** A client of the default cluster. VeskClient.init must have succeeded. */
  public static long openDefault(String authority) throws IOException {
    announceOptions();
    long client = new VeskClient().OpenClient(defaultName(), defaultVizes(), authority, false);
    if (client == 0) {
      throw new IOException("cannot attach to " + defaultName());
    }
    return client;
  }

  private Clusters() {}
}
