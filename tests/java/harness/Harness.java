import java.io.BufferedReader;
import java.io.FileDescriptor;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.io.UncheckedIOException;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;

/** The Java end of jvm.h: runs "Class.method" with the remaining arguments. */
public final class Harness {
  // Standard input is a socket, which leaves both output streams to the JVM and the library.
  private static final OutputStream toTest = new FileOutputStream(FileDescriptor.in);
  private static final BufferedReader fromTest =
      new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));

  public static void main(String[] args) throws ReflectiveOperationException {
    String[] name = args[0].split("\\.");
    Object[] arguments = Arrays.copyOfRange(args, 1, args.length);
    Class<?>[] types = new Class<?>[ arguments.length ];
    Arrays.fill(types, String.class);
    Method method = Class.forName(name[0]).getDeclaredMethod(name[1], types);
    try {
      method.invoke(null, arguments);
    } catch (InvocationTargetException failure) {
      failure.getCause().printStackTrace();
      System.exit(1);
    }
  }

  /** Waits for the test, which is in RunTo(step). */
  static String pause(String step) {
    return pause(step, "");
  }

  /** The same, telling the test one line of text. Returns its answer. */
  static synchronized String pause(String step, Object text) {
    try {
      toTest.write((step + "\t" + text + "\n").getBytes(StandardCharsets.UTF_8));
      return fromTest.readLine();
    } catch (IOException e) {
      throw new UncheckedIOException(e);
    }
  }
}
