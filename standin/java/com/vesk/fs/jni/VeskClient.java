package com.vesk.fs.jni;

import com.vesk.NativeLibrary;

/**
 * The natives for files and the namespace. A long named ...Ptr is a handle, which the caller closes
 * exactly once. A server is its IPv4 address in the high 32 bits of a long and its port in the low
 * 16. Error numbers are errno values; docs/java.md gives their signs.
 */
public final class VeskClient {
  static {
    NativeLibrary.load();
  }

  /** The bits of {@code mask}: which of the other arguments count. */
  public static final int USER = 0x1, GROUP = 0x2, MTIME = 0x4, ATIME = 0x8, MODE = 0x10,
                          REPLICATION = 0x20, COMPRESS = 0x40, CHUNK_SIZE = 0x80, TRUNCATE = 0x100,
                          COMPRESSOR = 0x200, PATH_IS_FID = 0x400, WIRE_SECURITY = 0x1000;

  /** What readRPC returns on failure. */
  public static final int READ_FAILED = Integer.MAX_VALUE;

  /** The error for a path that leads into another cluster; see ErrorValue.trailpath. */
  public static final int CROSS_CLUSTER = 136;

  // Start-up and clients

  /** Starts the library, once. {@code jniusername} receives the user's name in its username. */
  public static native int init(int memPoolSize, String allTrace, boolean disableLocalIO,
      boolean jaggregateWrites, int numWriterThreads, Object jniusername, int rpcTimeout,
      int dbPutThresholdMB, int dbPutThresholdSec, int dbPutBufSize, int slowOpsThreshold);

  public static native void cleanup();

  public static native int initSpoofedUser(
      String spoofedUser, int spoofedUid, String spoofedGroup, int spoofedGid);

  /** Tells {@code userInfo} its uid and groups. 0 or -1. */
  public static native int GetUserInfo(VeskUserInfo userInfo);

  /** Attaches to the cluster whose VIZEs are {@code ips}. 0 on failure. */
  public native long OpenClient(String cluster, long[] ips, String auth, boolean dontCache);

  public native void CloseClient(long clntPtr);

  // Opening and closing. Any class with the fields of ErrorValue serves as errorValue.

  public native InodeAttributes open(
      long clntPtr, String path, int read_write, Object errorValue, VeskUserInfo userInfo);

  /** A file handle or 0. An existing file that is overwritten or appended to also reports 17. */
  public native long create(long cptr, String path, int mask, int mode, boolean create,
      boolean append, boolean overwrite, short replication, long blockSize, boolean createParent,
      Object errorValue, VeskUserInfo userInfo);

  public native long createFid(long clntPtr, String pfidname, String filename, int mask, int mode,
      long chunkSize, Object errorValue, VeskUserInfo userInfo);

  public native InodeAttributes openFid(long clntPtr, String pfidname, String filename,
      long[] ipsArr, Object errorValue, VeskUserInfo userInfo);

  /** Asks no server. */
  public native InodeAttributes openFidWithParams(long clntPtr, String fidname, long[] ipsArr,
      long chunkSize, long fileSize, Object errorValue, VeskUserInfo userInfo);

  /** Always ends the handle. 0, or the negative error of a write that did not arrive. */
  public static native int closeFile(long clntPtr, long filePtr);

  /** Refreshes {@code inoAttr} from the client's cache. The file's size, or -1. */
  public static native long getAttrs(long clntPtr, long filePtr, InodeAttributes inoAttr);

  // Data

  /**
   * Fills the valid ranges of the pages. Returns the count, its complement at the end of the file,
   * or READ_FAILED. With {@code filePtr} 0 it opens {@code file} in the directory {@code pFidStr}
   * and leaves the handle in {@code errorValue} and {@code iattr}.
   */
  public static native int readRPC(long clntPtr, long filePtr, Page[] pageArray, Object sFid,
      String pFidStr, long[] ipsArr, String file, Object errorValue, InodeAttributes iattr);

  /** Copies the valid ranges of the pages, to be sent later. 0 or a negative error. */
  public static native int writeRPC(long clntPtr, long filePtr, Page[] pageArray, long flushToPos,
      boolean flushToServer, VeskUserInfo userInfo);

  /** Sends and awaits what starts at or below {@code flushToPos} (0: all). */
  public static native int flushJniBuffers(long clntPtr, long filePtr, long flushToPos);

  /** With {@code type} 0, lets the servers drop the range from their caches. */
  public static native int adviseFile(
      long clntPtr, long filePtr, int type, long offset, long count);

  // Where things are

  public native JNIBlockLocation[] getBlockInfo(long clntPtr, String path, long start, long len,
      boolean usePrimaryFid, boolean needDiskBlocks, Object errorValue);

  /** The container's master as "host:port". */
  public native String getServerForCid(long clntPtr, int cid, Object errorValue);

  public static native long[] getFidServers(long clntPtr, int cid);

  /** A serialized ContainerLookupResponse. */
  public native byte[] getContainerInfo(
      long clntPtr, int[] cidArray, Object errValue, VeskUserInfo userInfo);

  public native JNIFsStatus getStatus(long clntPtr);

  public static native String getZkConnectString(long clntPtr, boolean cached);

  // Key-value stores. Keys, file ids and results are serialized messages.

  public native byte[] lookupkv(long clntPtr, String jpath, byte[] jkey, Object errorValue);

  public native byte[] scanKV(
      long clntPtr, String path, byte[] start, byte[] end, int maxkeys, Object errorValue);

  public native byte[] scankvgivenfid(
      long clntPtr, byte[] jfid, byte[] jstkey, byte[] jenkey, Object errorValue);

  // The namespace

  public native int mkdirs(long clntPtr, String path, int mask, int mode, boolean compress,
      long chunkSize, Object errorValue, boolean needFid, boolean createParent,
      VeskUserInfo userInfo);

  /** The file id of the deepest directory. */
  public native String mkdirsFid(long clntPtr, String pfidname, String dirname, int mask, int mode,
      boolean compress, long chunkSize, Object errorValue, VeskUserInfo userInfo);

  public native int remove(
      long clntPtr, String path, boolean recursive, Object errorValue, VeskUserInfo userInfo);

  /** Removes the tree {@code dirname}; with null, empties the directory {@code pfidname}. */
  public native int removeFid(
      long clntPtr, String pfidname, String dirname, Object errorValue, VeskUserInfo userInfo);

  public native int rename(
      long clntPtr, String src, String dst, Object errorValue, VeskUserInfo userInfo);

  public native void createSymlink(long clntPtr, String target, String src, boolean createParent,
      int mask, int mode, long chunkSize, Object errorValue, VeskUserInfo userInfo);

  public native String readlink(long clntPtr, String path, Object errorValue);

  public native JNIFileStatus[] readdirplus(long clntPtr, String path, boolean showVols,
      boolean needSlashVesk, boolean showHidden, String authority, Object errorValue,
      VeskUserInfo userInfo);

  public native JNIFileStatus getattr(long clntPtr, String path, boolean needSlashVesk,
      String authority, Object errorValue, VeskUserInfo userInfo);

  public native int setattr(long clntPtr, String path, int mask, String user, String group,
      long mtime, long atime, int mode, short replication, boolean canCompress,
      String compressionName, long chunkSize, boolean wireSecurityEnabled, Object errorValue,
      VeskUserInfo userInfo);

  // Volumes. A user that is not null takes the place of the thread's identity.

  public native int mountVolume(
      long clntPtr, String vName, String mName, String user, VeskUserInfo userInfo, int mode);

  public native int unmountVolume(long clntPtr, String vName, String mName, String user, int pCid,
      int pCinum, int pUniq, VeskUserInfo userInfo);

  public native int createVolLink(long clntPtr, String volName, String volLink, boolean writeable,
      boolean hidden, VeskUserInfo userInfo);

  public native int deleteVolLink(long clntPtr, String volLink, VeskUserInfo userInfo);

  public native String getMountPath(
      long clntPtr, String user, int pCid, int pCinum, int pUniq, VeskUserInfo userInfo);

  public native int createSnapshot(long clntPtr, String volName, int volId, int rootCid,
      String snapshot, boolean mirrorSnapshot, String user, VeskUserInfo userInfo);

  // Tables. Attributes and answers are serialized messages; errors are positive, in errorValue.

  /** With {@code needServerInfo}, the table's master as "host:port" if that is known; else null. */
  public native String createtable(long clntPtr, String jpath, String juser, byte[] jattr,
      byte[] jaces, int mode, byte[][] jsplitKeys, boolean needServerInfo, Object errorValue,
      VeskUserInfo userInfo);

  /** A handle for VeskTableTools, to be ended with closeFile; or 0. */
  public native long opentable(
      long clntPtr, String jpath, Object errorValue, VeskUserInfo userInfo);

  public native byte[] gettableattr(
      long clntPtr, String jtpath, Object errorValue, VeskUserInfo userInfo);

  public native void modifytableattr(long clntPtr, String jtpath, byte[] jattr, byte[] jaces,
      Object errorValue, VeskUserInfo userInfo);

  public native void createcolumnfamily(long clntPtr, String jtpath, String jcfname,
      byte[] jschfamily, Object errorValue, VeskUserInfo userInfo);

  public native void modifycolumnfamily(long clntPtr, String jtpath, String jcfname,
      byte[] jschfamily, Object errorValue, VeskUserInfo userInfo);

  public native void deletecolumnfamily(
      long clntPtr, String jtpath, String jcfname, Object errorValue, VeskUserInfo userInfo);

  public native byte[] listcolumnfamily(
      long clntPtr, String jtpath, boolean wantAces, Object errorValue, VeskUserInfo userInfo);

  /** Up to 50 tablets, from the one that holds {@code jstkey} on. */
  public native byte[] gettablets(
      long clntPtr, String jtpath, byte[] jstkey, Object errorValue, VeskUserInfo userInfo);

  // Single tablets, by their file ids

  public native void splittableregion(
      long clntPtr, String fidname, boolean ignoreRegionTooSmallError, Object errorValue);

  public native void mergetableregion(long clntPtr, String fidname, Object errorValue);

  public native void packtableregion(long clntPtr, String fidname, int comtype, Object errorValue);

  public native byte[] tabletstat(long clntPtr, String fidname, Object errorValue);
}
