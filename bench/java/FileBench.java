import com.vesk.fs.jni.Page;
import com.vesk.fs.jni.SecondaryFid;
import com.vesk.fs.jni.VeskClient;

/** The Java sides of jni_files_bench.cc, which has the same sizes. */
final class FileBench {
  static final int READ_PAGES = 32, WRITE_PAGES = 16;
  static final int BATCH_PAGES = (32 << 20) / Page.SIZE;
  static final long SWEEP_PAGES = (256 << 20) / Page.SIZE;
  /** A new JVM takes a second or so to settle. */
  static final int WARM_UP_BATCHES = 64;
  /** As many as the C API has by default. */
  static final int SHARED_PAGES = 2560;

  static Session start() throws Exception {
    Check.equal(VeskClient.init(SHARED_PAGES, null, false, true, 0, null, 0, 0, 0, 0, 0), 0);
    return new Session();
  }

  /** Moves the pages through the file, calling {@code transfer} at each place. */
  static void sweep(Page[] pages, Runnable transfer, Runnable endOfBatch) {
    for (long batch = 0, next = 0;; batch++) {
      if (batch >= WARM_UP_BATCHES) {
        Harness.pause("batch");
      }
      for (int done = 0; done < BATCH_PAGES; done += pages.length) {
        for (Page page : pages) page.pageId = next++ % SWEEP_PAGES;
        transfer.run();
      }
      endOfBatch.run();
    }
  }

  static void read() throws Exception {
    Session s = start();
    long file = s.open("/plain/prepared");
    Page[] pages = Page.covering(0, READ_PAGES * Page.SIZE);
    SecondaryFid hint = new SecondaryFid();
    sweep(pages, () -> {
      int count = VeskClient.readRPC(s.client, file, pages, hint, null, null, null, null, null);
      Check.equal(count < 0 ? ~count : count, READ_PAGES * Page.SIZE);
    }, () -> {});
  }

  static void write() throws Exception {
    Session s = start();
    long file = s.create("/plain/written");
    Page[] pages = Page.holding(0, Check.randomBytes(WRITE_PAGES * Page.SIZE, 1));
    Runnable write =
        () -> Check.equal(VeskClient.writeRPC(s.client, file, pages, 0, false, null), 0);
    sweep(pages, write, () -> Check.equal(VeskClient.flushJniBuffers(s.client, file, 0), 0));
  }
}
