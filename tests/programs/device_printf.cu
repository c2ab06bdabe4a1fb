// printf from a kernel: every thread of a small grid prints one line. The
// program sends its standard output to a temporary file around the launch
// and reads it back: each line must be there exactly once, whole.
#include <cuda_runtime.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#define dup _dup
#define dup2 _dup2
#define fileno _fileno
#define close _close
#else
#include <unistd.h>
#endif

#define CHECK(call)                                                                     \
  do {                                                                                  \
    cudaError_t err_ = (call);                                                          \
    if (err_ != cudaSuccess) {                                                          \
      std::fprintf(stderr, "%s:%d: %s: %s\n", __FILE__, __LINE__, #call,                \
                   cudaGetErrorString(err_));                                           \
      std::exit(1);                                                                     \
    }                                                                                   \
  } while (0)

__global__ void hello(int salt) {
  const int b = static_cast<int>(blockIdx.x), t = static_cast<int>(threadIdx.x);
  printf("hello from block %d thread %d: %d\n", b, t, salt + 1000 * b + t);
}

int main() {
  const int blocks = 4, threads = 64, salt = 7;
  // Device output is flushed to stdout at synchronisation points: a first
  // synchronisation makes sure nothing earlier lands in the file.
  CHECK(cudaDeviceSynchronize());

  std::FILE* capture = std::tmpfile();
  if (!capture) {
    std::printf("device_printf: FAIL (no temporary file)\n");
    return 1;
  }
  std::fflush(stdout);
  const int saved = dup(fileno(stdout));
  dup2(fileno(capture), fileno(stdout));

  hello<<<blocks, threads>>>(salt);
  const cudaError_t launched = cudaGetLastError();
  const cudaError_t finished = cudaDeviceSynchronize();

  std::fflush(stdout);
  dup2(saved, fileno(stdout));
  close(saved);
  if (launched != cudaSuccess || finished != cudaSuccess) {
    std::fprintf(stderr, "launch: %s, synchronize: %s\n", cudaGetErrorString(launched),
                 cudaGetErrorString(finished));
    return 1;
  }

  std::vector<int> seen(blocks * threads, 0);
  int stray = 0, lines = 0;
  std::rewind(capture);
  char line[256];
  while (std::fgets(line, sizeof(line), capture)) {
    ++lines;
    // Read the block and thread, then the line must be exactly what they print.
    int b = -1, t = -1;
    char want[256] = "";
    if (std::sscanf(line, "hello from block %d thread %d", &b, &t) == 2 && b >= 0 && b < blocks &&
        t >= 0 && t < threads)
      std::snprintf(want, sizeof(want), "hello from block %d thread %d: %d\n", b, t,
                    salt + 1000 * b + t);
    if (want[0] != '\0' && std::strcmp(line, want) == 0)
      ++seen[b * threads + t];
    else
      ++stray;
  }
  std::fclose(capture);

  int missing = 0, repeated = 0;
  for (int c : seen) {
    missing += c == 0;
    repeated += c > 1;
  }
  const bool ok = missing == 0 && repeated == 0 && stray == 0 && lines == blocks * threads;
  std::printf("device_printf: %s (%d lines read, %d expected; %d missing, %d repeated, %d "
              "malformed)\n",
              ok ? "PASS" : "FAIL", lines, blocks * threads, missing, repeated, stray);
  return ok ? 0 : 1;
}
