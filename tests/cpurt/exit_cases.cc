// Programs that end while the device still has work: each must end by
// itself (ctest's TIMEOUT fails one that hangs) with status 0, as a GPU's
// context is torn down around kernels still running. Queued work that has
// not started never runs.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "core/kylcu_backend.cuh"

namespace {

// Spins until *flag is set, which nothing does.
__global__ void spin_kf(volatile int* flag) {
  while (*flag == 0) {
  }
}

__global__ void mark_kf(int* out) { *out = 1; }

void must_not_run(void*) {
  std::printf("dropped work ran\n");
  std::fflush(stdout);
}

void exit_now(void*) { std::exit(0); }

// Holds its stream until *open is set.
void gate(void* open) {
  while (!static_cast<std::atomic<bool>*>(open)->load()) {
  }
}

void exit_in_callback(cudaStream_t, cudaError_t, void*) { std::exit(0); }

int* managed_int() {
  int* p = nullptr;
  if (cudaMallocManaged(&p, sizeof(int)) != cudaSuccess) std::exit(2);
  *p = 0;
  return p;
}

// A host function ends the program while the main thread waits for it and
// work is queued behind it.
int exit_in_host_function() {
  cudaStream_t s = nullptr;
  if (cudaStreamCreate(&s) != cudaSuccess) return 2;
  int* out = managed_int();
  KYLCU_LAUNCH(mark_kf, 1, 1, 0, s)(out);
  cudaLaunchHostFunc(s, exit_now, nullptr);
  cudaLaunchHostFunc(s, must_not_run, nullptr);
  cudaStreamSynchronize(s);
  return 1;  // the wait outlived the program's end
}

int exit_in_a_callback() {
  cudaStream_t s = nullptr;
  if (cudaStreamCreate(&s) != cudaSuccess) return 2;
  cudaStreamAddCallback(s, exit_in_callback, nullptr, 0);
  cudaLaunchHostFunc(s, must_not_run, nullptr);
  cudaDeviceSynchronize();
  return 1;
}

// main returns while a kernel runs for ever, on the legacy stream and on a
// stream of its own, with work queued behind each.
int return_with_kernel_running(bool own_stream) {
  cudaStream_t s = nullptr;
  if (own_stream && cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking) != cudaSuccess) return 2;
  int* flag = managed_int();
  KYLCU_LAUNCH(spin_kf, 2, 32, 0, s)(flag);
  KYLCU_LAUNCH(mark_kf, 1, 1, 0, s)(flag);
  cudaLaunchHostFunc(s, must_not_run, nullptr);
  return 0;
}

#if !defined(_WIN32)
// A forked child's calls fail, and it ends, while its parent's work runs.
int fork_child() {
  int* flag = managed_int();
  cudaStream_t s = nullptr;
  if (cudaStreamCreate(&s) != cudaSuccess) return 2;
  KYLCU_LAUNCH(mark_kf, 1, 1, 0, s)(flag);
  if (cudaStreamSynchronize(s) != cudaSuccess || *flag != 1) return 2;
  *flag = 0;
  std::atomic<bool> open{false};
  cudaLaunchHostFunc(s, gate, &open);
  KYLCU_LAUNCH(mark_kf, 1, 1, 0, s)(flag);
  const pid_t pid = fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    alarm(20);
    int host = 0;
    void* p = nullptr;
    const bool ok = cudaMemcpy(&host, flag, sizeof host, cudaMemcpyDeviceToHost) == cudaErrorInitializationError &&
                    cudaMalloc(&p, 8) == cudaErrorInitializationError &&
                    cudaDeviceSynchronize() == cudaErrorInitializationError;
    std::exit(ok ? 0 : 1);  // through the runtime's end of the program
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return 2;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::printf("child: %s %d\n", WIFEXITED(status) ? "exit" : "signal",
                WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
    return 1;
  }
  open = true;  // the parent's stream goes on; its device still works
  return cudaDeviceSynchronize() == cudaSuccess && *flag == 1 ? 0 : 1;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  if (std::strcmp(mode, "exit_in_host_function") == 0) return exit_in_host_function();
  if (std::strcmp(mode, "exit_in_callback") == 0) return exit_in_a_callback();
  if (std::strcmp(mode, "return_with_kernel_running") == 0) return return_with_kernel_running(false);
  if (std::strcmp(mode, "return_with_kernel_running_on_a_stream") == 0) return return_with_kernel_running(true);
#if !defined(_WIN32)
  if (std::strcmp(mode, "fork_child") == 0) return fork_child();
#endif
  std::printf("unknown mode %s\n", mode);
  return 2;
}
