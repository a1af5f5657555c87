/* Copies a file of the default cluster to standard output. */

#include <hdfs.h>
#include <stdio.h>

int main(int argc, char** argv) {
  struct hdfsBuilder* builder = hdfsNewBuilder();
  hdfsBuilderSetNameNode(builder, "default");
  hdfsFS fs = hdfsBuilderConnect(builder);
  hdfsFreeBuilder(builder);

  hdfsFile file = hdfsOpenFile(fs, argv[argc - 1], O_RDONLY, 0, 0, 0);
  static char buffer[300000];
  tSize length;
  /* hdfsRead gives 0 at the end of the file and a negative length on failure; both end the loop,
     and the exit status tells them apart afterwards. */
  while ((length = hdfsRead(fs, file, buffer, sizeof buffer)) > 0) {
    fwrite(buffer, 1, (size_t)length, stdout);
  }
  return length == 0 && hdfsCloseFile(fs, file) == 0 ? 0 : 1;
}
