/*
 * The C interface to the files of a Vesk cluster. Link with -lVeskClient.
 *
 * Failure. A function that fails returns -1 or NULL and sets errno to a positive number, except
 * where its comment says otherwise. A NULL handle, pointer or path, an empty path and a negative
 * size or position give EINVAL, with a line on standard error, and send nothing to the cluster.
 * Any function that allocates can give ENOMEM. Errors from the cluster are ordinary errno values,
 * and these:
 *
 *     136    a symbolic link leads to a cluster that is unknown or cannot be reached
 *     20020  there is no ticket for a secure cluster
 *     20021  the cluster refused the ticket
 *
 * Data whose servers cannot be reached shows as ENOENT, or as EPERM in a read or a write.
 *
 * Paths. A path is absolute, or relative to the working directory, or a URI such as
 * "veskfs://host:port/a/b". It always starts on the cluster of the handle: the host and port of a
 * URI are ignored, and a leading "/vesk/<cluster>" has no special meaning. Symbolic links may lead
 * from there to other clusters, 31 times at most (ELOOP). A path that comes to more than 4095 bytes
 * gives ENAMETOOLONG.
 *
 * Threads. Any thread may call any function, and each call blocks until it is done. Threads may
 * share an hdfsFS, but must take turns with an hdfsFile, also for hdfsPread().
 */
#ifndef VESK_HDFS_H_
#define VESK_HDFS_H_

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t tSize;   /* The bytes of one read or write. */
typedef int64_t tOffset; /* A position in a file, or a size. */
typedef time_t tTime;    /* Seconds since the epoch. */
typedef uint16_t tPort;

/* ---- Connecting ---------------------------------------------------------------------------- */

/* A cluster. Valid until the process ends. */
typedef void* hdfsFS;

/*
 * Connects to the cluster that has a VIZE at `host` and `port`, or with the host "default" to the
 * default cluster. Port 0 matches any port of a configured cluster, and means 7222 for another; the
 * host may also be written "host:port". Every connect to one cluster returns the same handle. The
 * first connect reads the configuration and starts the library's threads.
 *
 * NULL with EINVAL for a host that is NULL, empty or holds a space or "="; with ENOENT when there
 * is no default cluster or the host has no address; with EIO when the cluster cannot be attached.
 * If the library cannot start, errno is unspecified. It cannot while the user database fails to
 * name the process's user, whose home is the first working directory, and the one that a relative
 * fs.vesk.working.dir starts from. Standard error has the reason, and a later connect tries again.
 */
hdfsFS hdfsConnect(const char* host, tPort port);

/*
 * These three are hdfsConnect(). `user` is IGNORED: requests are made as the user of the process,
 * or of its ticket. Nor is there ever a new instance.
 */
hdfsFS hdfsConnectAsUser(const char* host, tPort port, const char* user);
hdfsFS hdfsConnectNewInstance(const char* host, tPort port);
hdfsFS hdfsConnectAsUserNewInstance(const char* host, tPort port, const char* user);

/* Returns 0. Releases nothing and closes no file; the handle stays valid. */
int hdfsDisconnect(hdfsFS fs);

/* Collects the arguments of a connect. It keeps the caller's strings, not copies of them. */
struct hdfsBuilder;

/* An empty builder, which the caller frees with hdfsFreeBuilder(). */
struct hdfsBuilder* hdfsNewBuilder(void);

/* Frees a builder. Does nothing for NULL. */
void hdfsFreeBuilder(struct hdfsBuilder* bld);

/* The host and the port for hdfsConnect(). */
void hdfsBuilderSetNameNode(struct hdfsBuilder* bld, const char* nn);
void hdfsBuilderSetNameNodePort(struct hdfsBuilder* bld, tPort port);

/* These are accepted and IGNORED. */
void hdfsBuilderSetForceNewInstance(struct hdfsBuilder* bld);
void hdfsBuilderSetUserName(struct hdfsBuilder* bld, const char* userName);
void hdfsBuilderSetKerbTicketCachePath(struct hdfsBuilder* bld, const char* kerbTicketCachePath);

/* Records an option, which is IGNORED too. Returns 0; -ENOMEM, rather than -1, without memory. */
int hdfsBuilderConfSetStr(struct hdfsBuilder* bld, const char* key, const char* val);

/* hdfsConnect() with the builder's host and port. The builder is still the caller's to free. */
hdfsFS hdfsBuilderConnect(struct hdfsBuilder* bld);

/* ---- Settings of the process --------------------------------------------------------------- */

/*
 * Chooses how many threads send written data, in place of fs.vesk.threads. Has an effect only
 * before the first connect. Returns the previous number, 0 if there was none; EINVAL below 1.
 */
int hdfsSetThreads(int threads);

/*
 * Allows the three attempts of a request 30 to 904 seconds together, in place of
 * fs.vesk.rpc.timeout. 0, before the first connect, makes requests wait out any outage instead of
 * failing. Returns 0; EINVAL for any other number.
 */
int hdfsSetRpcTimeout(int seconds);

/*
 * Copies the working directory, at first "/user/<user name>", and returns `buffer`. ERANGE when it
 * does not fit with its terminator.
 */
char* hdfsGetWorkingDirectory(hdfsFS fs, char* buffer, size_t bufferSize);

/*
 * Changes the working directory of all handles and threads, and returns 0. "$USERNAME" in `path`
 * stands for the name of the process's user, or its number when it has none; while the user
 * database cannot say which, -1 with the database's errno, and nothing changes. The directory need
 * not exist.
 */
int hdfsSetWorkingDirectory(hdfsFS fs, const char* path);

/* ---- Reading and writing ------------------------------------------------------------------- */

enum hdfsStreamType { UNINITIALIZED = 0, INPUT_STREAM = 1, OUTPUT_STREAM = 2 };

struct hdfsFile_internal {
  void* file; /* The library's own. */
  enum hdfsStreamType type;
  int flags; /* Not used. */
};

/* An open file. It remembers its cluster: the `fs` that is passed with it only must not be NULL. */
typedef struct hdfsFile_internal* hdfsFile;

/*
 * Opens a file, following symbolic links. The caller ends the handle with hdfsCloseFile().
 *
 *     O_WRONLY             for writing; empties the file, or creates it and its missing parents
 *     O_WRONLY | O_APPEND  the same, but keeps the contents and starts at their end
 *     anything else        for reading; so does O_RDWR
 *
 * No other flag is looked at. What is created gets mode 0777 less the configured umask, and chunks
 * of `blocksize` bytes: a multiple of 65536, or 0 for the configured size or else the directory's.
 * `bufferSize` and `replication` have no effect.
 *
 * EINVAL for another block size, for anything but a regular file, and for writing to a path that
 * ends in "/".
 */
hdfsFile hdfsOpenFile(hdfsFS fs, const char* path, int flags, int bufferSize, short replication,
                      tSize blocksize);

/*
 * hdfsOpenFile(). When opening for writing, successfully or not, `nameSizeInBytes` unless NULL
 * receives the size of the parent's name container: at most INT32_MAX, and 0 if it is not known.
 */
hdfsFile hdfsOpenFile2(hdfsFS fs, const char* path, int flags, int bufferSize, short replication,
                       tSize blocksize, tSize* nameSizeInBytes);

/*
 * Sends what is still buffered and frees the handle, whatever the result. For a file that was open
 * for writing, 0 means that all of its data is stored, and otherwise errno says why some is not.
 */
int hdfsCloseFile(hdfsFS fs, hdfsFile file);

/*
 * Reads at the position and advances it, seeing all that this process has written. Returns the
 * bytes read, fewer than `length` only at the end of the file.
 *
 * EINVAL for a file that is open for writing, ESTALE for one that is gone. A long read that fails
 * may have advanced the position.
 */
tSize hdfsRead(hdfsFS fs, hdfsFile file, void* buffer, tSize length);

/* hdfsRead() at `position`. The handle's own position stays. */
tSize hdfsPread(hdfsFS fs, hdfsFile file, tOffset position, void* buffer, tSize length);

/*
 * Writes at the position and advances it. Returns `length` once the data is copied; it is sent in
 * the background. If that fails, every later write, flush and close of the file gives the error.
 *
 * EINVAL for a file that is open for reading, ESTALE for one that is gone. A long write that fails
 * may have written a part and advanced the position.
 */
tSize hdfsWrite(hdfsFS fs, hdfsFile file, const void* buffer, tSize length);

/* Returns 0 once all that was written is stored. EINVAL for a file that is open for reading. */
int hdfsFlush(hdfsFS fs, hdfsFile file);

/* Sets the position, also beyond the end and also for writing. Returns 0. */
int hdfsSeek(hdfsFS fs, hdfsFile file, tOffset desiredPos);

/* The position. */
tOffset hdfsTell(hdfsFS fs, hdfsFile file);

/* The SIZE of the file as last seen, wherever the position is; at most INT_MAX. */
int hdfsAvailable(hdfsFS fs, hdfsFile file);

struct hdfsReadStatistics {
  uint64_t totalBytesRead;
  uint64_t totalLocalBytesRead;        /* From a server on this node, through shared memory. */
  uint64_t totalShortCircuitBytesRead; /* Always 0. */
};

/*
 * Returns 0, with what was read through this handle in a new record at `*stats`. The caller frees
 * it with hdfsFileFreeReadStatistics().
 */
int hdfsFileGetReadStatistics(hdfsFile file, struct hdfsReadStatistics** stats);

/* The bytes read that were not local. */
int64_t hdfsReadStatisticsGetRemoteBytesRead(const struct hdfsReadStatistics* stats);

/* Frees a record. Does nothing for NULL. */
void hdfsFileFreeReadStatistics(struct hdfsReadStatistics* stats);

/* ---- Names and attributes ------------------------------------------------------------------ */

typedef enum tObjectKind {
  kObjectKindFile = 'F', /* Anything but a directory. */
  kObjectKindDirectory = 'D'
} tObjectKind;

typedef struct hdfsFileInfo {
  tObjectKind mKind;
  char* mName; /* The absolute path. */
  tTime mLastMod;
  tOffset mSize;
  short mReplication;
  tOffset mBlockSize;
  /*
   * Both are names, or decimal ids where this node knows no name or its database failed. A name,
   * or the want of one, is kept for 30 s, so it may lag a rename, a reused id, or a user or group
   * that was added or deleted, by up to 30 s. A failure of the database is kept for 1 s: one that
   * fails, or hangs, is asked about once a second for each id however many threads ask, and a
   * name shows about a second after the database is back. Threads that ask for one id at once
   * share one lookup.
   */
  char* mOwner;
  char* mGroup;
  short mPermissions;
  tTime mLastAccess;
} hdfsFileInfo;

/*
 * 0 if the path exists; a final symbolic link is not followed. When the lookup fails, for whatever
 * reason, -1 with errno UNCHANGED.
 */
int hdfsExists(hdfsFS fs, const char* path);

/*
 * Describes the path, and a final symbolic link itself. The caller frees the result with
 * hdfsFreeFileInfo(info, 1). When the lookup fails, NULL with errno UNCHANGED.
 */
hdfsFileInfo* hdfsGetPathInfo(hdfsFS fs, const char* path);

/*
 * Describes the entries of a directory, following a final symbolic link to it. The caller frees the
 * array with hdfsFreeFileInfo(array, *numEntries), also when it has no entries.
 */
hdfsFileInfo* hdfsListDirectory(hdfsFS fs, const char* path, int* numEntries);

/* Frees records and their strings. For NULL or a negative count it only sets EINVAL. */
void hdfsFreeFileInfo(hdfsFileInfo* hdfsInfo, int numEntries);

/*
 * Makes a directory and its missing parents, with mode 0777 less the configured umask. Returns 0,
 * also if the directory was there; EEXIST if something else is.
 */
int hdfsCreateDirectory(hdfsFS fs, const char* path);

/* hdfsCreateDirectory(), with `nameSizeInBytes` as for hdfsOpenFile2(). */
int hdfsCreateDirectory2(hdfsFS fs, const char* path, tSize* nameSizeInBytes);

/*
 * Removes a file, a symbolic link itself, or a directory, which must be empty unless `recursive`.
 * Returns 0; EINVAL for the root and for a path whose last name is "." or "..".
 */
int hdfsDelete(hdfsFS fs, const char* path, int recursive);

/*
 * Moves `oldPath` to `newPath`, or into it if that is a directory. Neither may be a URI. Returns 0;
 * EINVAL for an `oldPath` that hdfsDelete() refuses; EXDEV when the two lie on different clusters.
 */
int hdfsRename(hdfsFS fs, const char* oldPath, const char* newPath);

/*
 * Sets the owner, the group or both, of a final symbolic link itself; NULL leaves one as it is.
 * Returns 0; EINVAL when both are NULL or this node does not know a name.
 */
int hdfsChown(hdfsFS fs, const char* path, const char* owner, const char* group);

/* Sets the permission bits, following a final symbolic link. Returns 0; EINVAL for a mode of -1. */
int hdfsChmod(hdfsFS fs, const char* path, short mode);

/*
 * Sets the times, of a final symbolic link itself; 0 leaves one as it is. Returns 0; EINVAL when
 * both are 0, or one is negative or above UINT32_MAX.
 */
int hdfsUtime(hdfsFS fs, const char* path, tTime mtime, tTime atime);

/* Not supported: these always give ENOTSUP. Replication is a property of a volume. */
int hdfsSetReplication(hdfsFS fs, const char* path, short replication);
int hdfsMove(hdfsFS srcFS, const char* src, hdfsFS dstFS, const char* dst);
int hdfsCopy(hdfsFS srcFS, const char* src, hdfsFS dstFS, const char* dst);

/* ---- Space and placement ------------------------------------------------------------------- */

/* The bytes that the cluster can hold, and holds. If it does not say, -1 and any errno. */
tOffset hdfsGetCapacity(hdfsFS fs);
tOffset hdfsGetUsed(hdfsFS fs);

/* Always 268435456, whatever is configured. */
tOffset hdfsGetDefaultBlockSize(hdfsFS fs);

/*
 * The block size of the path or, if it does not exist, of the nearest directory above it that does.
 * When that is the root, or the path is empty or no usable URI, hdfsGetDefaultBlockSize().
 */
tOffset hdfsGetDefaultBlockSizeAtPath(hdfsFS fs, const char* path);

/*
 * The size of the container that holds the names of the path's volume; at most INT32_MAX. When the
 * lookup fails, 0 with errno UNCHANGED.
 */
tSize hdfsGetNameContainerSizeBytes(hdfsFS fs, const char* path);

/*
 * Where a range of a file is stored: for each block that it touches, a list of host names. The
 * lists and the array of them each end with NULL, and the caller frees all with hdfsFreeHosts(). A
 * block that was never written reports the hosts of the file's start.
 *
 * NULL with errno UNCHANGED when the range holds no byte of the file, or a lookup fails.
 */
char*** hdfsGetHosts(hdfsFS fs, const char* path, tOffset start, tOffset length);

/* Frees the result of hdfsGetHosts(). For NULL it only sets EINVAL. */
void hdfsFreeHosts(char*** blockHosts);

#ifdef __cplusplus
}
#endif

#endif /* VESK_HDFS_H_ */
