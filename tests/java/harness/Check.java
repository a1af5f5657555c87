import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Objects;
import java.util.Random;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;

/** Assertions for the cases; the stack trace tells which one failed. */
final class Check {
  interface Action {
    void run() throws Exception;
  }

  interface ThreadBody {
    void run(int index) throws Exception;
  }

  static void that(boolean condition) {
    equal(condition, true);
  }

  static void equal(long actual, long expected) {
    equal((Object) actual, (Object) expected);
  }

  /** Compares arrays by their elements. */
  static void equal(Object actual, Object expected) {
    if (!Objects.deepEquals(actual, expected)) {
      throw new AssertionError("got " + show(actual) + ", expected " + show(expected));
    }
  }

  static <T extends Throwable> T thrown(Class<T> type, Action action) {
    try {
      action.run();
    } catch (Throwable thrown) {
      if (type.isInstance(thrown))
        return type.cast(thrown);
      throw new AssertionError("expected " + type.getName(), thrown);
    }
    throw new AssertionError("nothing was thrown");
  }

  /** Runs {@code body} on that many threads at once, and fails if one of them does. */
  static void inThreads(int count, ThreadBody body) throws Exception {
    ExecutorService pool = Executors.newFixedThreadPool(count);
    List<Future<?>> runs = new ArrayList<>();
    for (int i = 0; i < count; i++) {
      int index = i;
      runs.add(pool.submit(() -> {
        body.run(index);
        return null;
      }));
    }
    pool.shutdown();
    for (Future<?> run : runs) run.get();
  }

  static byte[] randomBytes(int length, long seed) {
    byte[] bytes = new byte[length];
    new Random(seed).nextBytes(bytes);
    return bytes;
  }

  private static String show(Object value) {
    String text = Arrays.deepToString(new Object[] {value});
    return text.length() > 300 ? text.substring(0, 300) + "..." : text;
  }
}
