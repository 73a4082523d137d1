// The yardstick for the decoder's speed: reads a recording in 64 KiB blocks
// and slices it a sample at a time, counting level changes, and nothing else.
// Usage: plain_loop RECORDING
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const int fd = open(argv[1], O_RDONLY);
  if (fd < 0) return 1;
  static unsigned char block[1 << 16];
  long changes = 0;
  int level = 0;
  ssize_t n;
  while ((n = read(fd, block, sizeof block)) > 0) {
    for (ssize_t i = 0; i < n; ++i) {
      const int sliced = block[i] >= 160 ? 1 : 0;
      if (sliced != level) ++changes;
      level = sliced;
    }
  }
  std::printf("%ld level changes\n", changes);
  return 0;
}
