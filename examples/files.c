/* Writes a file of several chunks, reads it back, shows where it lies, and removes it. */

#include <hdfs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* 1,000,000 bytes fill three chunks of 262,144 and leave 213,568 for a fourth. */
enum { kChunkSize = 256 * 1024, kFileSize = 1000 * 1000 };

static const char kDirectory[] = "/demo-c";
static const char kFile[] = "/demo-c/data";

/* perror reads errno, so no other library call may come between the one that failed and this. */
static void Check(int succeeded, const char* what) {
  if (succeeded) return;
  perror(what);
  exit(EXIT_FAILURE);
}

static void Write(hdfsFS fs, const char* data) {
  /* The two zeros leave the buffer size and the replication at their defaults; the last argument
     sets the chunk size of the new file. */
  hdfsFile file = hdfsOpenFile(fs, kFile, O_WRONLY, 0, 0, kChunkSize);
  Check(file != NULL, "create");
  /* Anything but the full count, a short write included, ends the program. */
  Check(hdfsWrite(fs, file, data, kFileSize) == kFileSize, "write");
  /* Data is sent in the background: only a flush or a close tells that it has arrived. */
  Check(hdfsCloseFile(fs, file) == 0, "close");
  printf("Wrote %d bytes to %s\n", kFileSize, kFile);
}

static void ReadAndCompare(hdfsFS fs, const char* expected) {
  /* One byte larger than the file, so that a file that is too long shows up as a wrong length.
     Static, since a megabyte is much for a stack. */
  static char data[kFileSize + 1];
  hdfsFile file = hdfsOpenFile(fs, kFile, O_RDONLY, 0, 0, 0);
  Check(file != NULL, "open");
  const tSize length = hdfsRead(fs, file, data, sizeof data);
  Check(length >= 0, "read");
  Check(hdfsCloseFile(fs, file) == 0, "close");
  /* The length is compared first, so memcmp never looks at bytes that were not read. */
  if (length != kFileSize || memcmp(data, expected, kFileSize) != 0) {
    fprintf(stderr, "%s is not what was written\n", kFile);
    exit(EXIT_FAILURE);
  }
  printf("Read the same %d bytes back\n", length);
}

static void List(hdfsFS fs) {
  int count = 0;
  hdfsFileInfo* entries = hdfsListDirectory(fs, kDirectory, &count);
  Check(entries != NULL, "list");
  printf("%s holds:\n", kDirectory);
  for (const hdfsFileInfo* entry = entries; entry < entries + count; ++entry) {
    printf("  %c %04o %s %lld %s\n", entry->mKind, (unsigned)entry->mPermissions, entry->mOwner,
           (long long)entry->mSize, entry->mName);
  }
  hdfsFreeFileInfo(entries, count);
}

static void ShowLocations(hdfsFS fs) {
  /* Gives an array with one entry for each block, each a list of host names. Both levels end with
     NULL, and hdfsFreeHosts releases them together. */
  char*** blocks = hdfsGetHosts(fs, kFile, 0, kFileSize);
  Check(blocks != NULL, "locate");
  printf("%s lies on:\n", kFile);
  for (int block = 0; blocks[block] != NULL; ++block) {
    printf("  chunk %d:", block);
    for (char** host = blocks[block]; *host != NULL; ++host) printf(" %s", *host);
    printf("\n");
  }
  hdfsFreeHosts(blocks);
}

int main(void) {
  static char data[kFileSize];
  /* Without a call to srand the bytes are the same in every run. */
  for (int i = 0; i < kFileSize; ++i) data[i] = (char)rand();

  hdfsFS fs = hdfsConnect("default", 0);
  Check(fs != NULL, "connect");
  Check(hdfsCreateDirectory(fs, kDirectory) == 0, "make directory");
  printf("Made %s\n", kDirectory);

  Write(fs, data);
  ReadAndCompare(fs, data);
  List(fs);
  ShowLocations(fs);

  /* The last argument of 0 means not recursive, so the file has to go before the directory that
     holds it. */
  Check(hdfsDelete(fs, kFile, 0) == 0 && hdfsDelete(fs, kDirectory, 0) == 0, "delete");
  printf("Removed %s\n", kDirectory);
  return hdfsDisconnect(fs) == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
