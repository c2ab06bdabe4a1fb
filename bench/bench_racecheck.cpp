// What racecheck costs: the kernels of racecheck_kernels.cu (a tiled matrix
// multiply, a 512-thread reduction over 2^22 floats) built by this build's
// kylcu-c++ and by a racecheck build's (`kylcu-c++ --racecheck`, the path
// in KYLCU_RACECHECK_DRIVER), each run once; prints each kernel's wall and
// CPU seconds, the ratios of the racecheck run to the plain one, and each
// run's peak resident size.
//   KYLCU_RACECHECK_DRIVER=build-race/bin/kylcu-c++ build/bench/bench_racecheck
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct run_result {
  bool ok = false;
  double wall = 0, cpu = 0;
  long peak_mb = 0;
};

bool shell(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Runs `program kernel` (ThreadSanitizer's exit status off), reads its line
// and its own peak resident size.
run_result run(const std::string& program, const char* kernel) {
  run_result r;
  int out[2];
  if (pipe(out) != 0) return r;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    setenv("TSAN_OPTIONS", "exitcode=0", 1);
    execl(program.c_str(), program.c_str(), kernel, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  close(out[0]);
  int status = 0;
  rusage u{};
  if (pid < 0 || wait4(pid, &status, 0, &u) != pid) return r;
  char name[32], result[64];
  double sum = 0;
  r.ok = std::sscanf(text.c_str(), "%31[^:]: %63s wall %lf cpu %lf checksum %lf", name, result, &r.wall, &r.cpu,
                     &sum) == 5 &&
         std::string(result) == "cudaSuccess" && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  r.peak_mb = u.ru_maxrss / 1024;
  return r;
}

}  // namespace

int main() {
  const char* race_driver = std::getenv("KYLCU_RACECHECK_DRIVER");
  if (race_driver == nullptr || *race_driver == '\0') {
    std::printf("bench_racecheck: set KYLCU_RACECHECK_DRIVER to a racecheck build's kylcu-c++\n");
    return 0;
  }
  const std::string dir = std::string(std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp");
  const std::string plain = dir + "/kylcu_bench_racecheck_plain", race = dir + "/kylcu_bench_racecheck_race";
  const std::string src = KYLCU_RACECHECK_KERNELS;
  if (!shell("'" KYLCU_PLAIN_DRIVER "' -O2 '" + src + "' -o '" + plain + "'") ||
      !shell("'" + std::string(race_driver) + "' --racecheck -O2 -g '" + src + "' -o '" + race + "'")) {
    std::printf("bench_racecheck: a build failed\n");
    return 1;
  }
  int status = 0;
  for (const char* kernel : {"matmul", "reduce"}) {
    const run_result a = run(plain, kernel);
    const run_result b = run(race, kernel);
    if (!a.ok || !b.ok) {
      std::printf("%s: a run failed\n", kernel);
      status = 1;
      continue;
    }
    std::printf("%s: plain wall %.3f s cpu %.3f s (peak %ld MB); racecheck wall %.3f s cpu %.3f s (peak %ld MB); "
                "ratio wall %.1fx cpu %.1fx\n",
                kernel, a.wall, a.cpu, a.peak_mb, b.wall, b.cpu, b.peak_mb, b.wall / a.wall, b.cpu / a.cpu);
  }
  std::remove(plain.c_str());
  std::remove(race.c_str());
  return status;
}
