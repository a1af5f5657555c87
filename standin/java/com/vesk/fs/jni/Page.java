package com.vesk.fs.jni;

import com.vesk.NativeLibrary;
import java.nio.ByteBuffer;

/** One block of a file, in native memory that the library reads and writes in place. */
public class Page implements AutoCloseable {
  static {
    NativeLibrary.load();
  }

  public static final int SIZE = 8192;

  public ByteBuffer bbuf;
  /** Which block of the file this is. */
  public long pageId;
  /** The part of the block to read or write. */
  public int validStart, validLen;
  public boolean isCompressed;

  /** Gives the page a buffer unless it has one. 0, or 22 for a size that is not 0 to SIZE. */
  public native int allocateByteBuf(int size, boolean inShm);

  /**
   * Takes the memory back; the buffer must not be used afterwards. Memory that the library has not
   * lent, or has taken back already, is left alone.
   */
  public native int releaseMemory(ByteBuffer bbuf, boolean inShm);

  /** Always fails: the library hands out plain data. */
  public native int decompress();

  /** Pages whose valid ranges are {@code length} bytes of a file from {@code offset} on. */
  public static Page[] covering(long offset, int length) {
    Page[] pages = new Page[(int) ((offset % SIZE + length + SIZE - 1) / SIZE)];
    long end = offset + length;
    for (int i = 0; i < pages.length; offset += pages[i++].validLen) {
      pages[i] = new Page();
      pages[i].allocateByteBuf(SIZE, true);
      pages[i].pageId = offset / SIZE;
      pages[i].validStart = (int) (offset % SIZE);
      pages[i].validLen = (int) Math.min(SIZE - pages[i].validStart, end - offset);
    }
    return pages;
  }

  /** Pages that hold {@code bytes} for that offset of a file. */
  public static Page[] holding(long offset, byte[] bytes) {
    Page[] pages = covering(offset, bytes.length);
    int done = 0;
    for (Page page : pages) {
      page.bbuf.put(page.validStart, bytes, done, page.validLen);
      done += page.validLen;
    }
    return pages;
  }

  /** The first {@code length} valid bytes of the pages. */
  public static byte[] contents(Page[] pages, int length) {
    byte[] bytes = new byte[length];
    for (int i = 0, done = 0; done < length; done += pages[i++].validLen) {
      Page page = pages[i];
      page.bbuf.get(page.validStart, bytes, done, Math.min(page.validLen, length - done));
    }
    return bytes;
  }

  public static void closeAll(Page[] pages) {
    for (Page page : pages) page.close();
  }

  @Override
  public void close() {
    releaseMemory(bbuf, true);
    bbuf = null;
  }
}
