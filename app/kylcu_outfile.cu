#include "app/kylcu_outfile.cuh"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace kylcuda {

namespace {

std::atomic<outfile_hook> hook_{nullptr};

// True when the test hook fails this step; errno then holds its value.
bool hooked(const char* step) {
  const outfile_hook h = hook_.load();
  const int err = h != nullptr ? h(step) : 0;
  if (err != 0) errno = err;
  return err != 0;
}

#if defined(O_TMPFILE)
std::string folder_of(const std::string& path) {
  const size_t k = path.find_last_of('/');
  if (k == std::string::npos) return ".";
  return k == 0 ? "/" : path.substr(0, k);
}
#endif

int process_id() {
#if defined(_WIN32)
  return _getpid();
#else
  return int(getpid());
#endif
}

// TARGET.PID.tmp, then TARGET.PID-1.tmp and on while a name is taken.
std::string temp_name(const std::string& target, int k) {
  std::string name = target + "." + std::to_string(process_id());
  if (k > 0) name += "-" + std::to_string(k);
  return name + ".tmp";
}

constexpr int temp_tries = 100;

// A new file of that name only: never one another run is writing.
int open_new(const std::string& name) {
#if defined(_WIN32)
  return _open(name.c_str(), _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
#else
  return open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0666);
#endif
}

FILE* stream_of(int fd) {
#if defined(_WIN32)
  return _fdopen(fd, "w+b");
#else
  return fdopen(fd, "w+b");
#endif
}

void close_fd(int fd) {
#if defined(_WIN32)
  _close(fd);
#else
  close(fd);
#endif
}

bool replace(const std::string& from, const std::string& to) {
#if defined(_WIN32)
  // rename() refuses an existing target on Windows.
  if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
  errno = EACCES;
  return false;
#else
  return rename(from.c_str(), to.c_str()) == 0;
#endif
}

}  // namespace

void set_outfile_hook(outfile_hook hook) { hook_.store(hook); }

outfile::outfile(const char* path) : target_(path) {
  if (hooked("open")) return;
  bool existed = false;
#if !defined(_WIN32)
  struct stat st;
  if (lstat(path, &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      char* real = stat(path, &st) == 0 && S_ISREG(st.st_mode) ? realpath(path, nullptr) : nullptr;
      if (real != nullptr) {
        target_ = real;
        free(real);
      } else {
        in_place_ = true;
      }
    } else if (!S_ISREG(st.st_mode)) {
      in_place_ = true;
    }
    existed = true;
  }
#else
  struct _stat st;
  if (_stat(path, &st) == 0) {
    in_place_ = (st.st_mode & _S_IFREG) == 0;
    existed = true;
  }
#endif
  int fd = -1;
  if (!in_place_ && hooked("create")) {
    // As a folder that refuses new files would.
  } else if (!in_place_) {
#if defined(O_TMPFILE)
    // Linking an unnamed file later goes through /proc.
    if (access("/proc/self/fd", X_OK) == 0) {
      fd = open(folder_of(target_).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
      if (fd >= 0) fd_ = fd;
    }
#endif
    for (int k = 0; fd < 0 && k < temp_tries; ++k) {
      fd = open_new(temp_name(target_, k));
      if (fd >= 0) {
        temp_ = temp_name(target_, k);
      } else if (errno != EEXIST) {
        break;
      }
    }
  }
  // Writing in place there would leave a truncated file if the run stopped
  // half-way: the earlier file is kept instead.
  if (fd < 0 && existed && !in_place_ && (errno == EACCES || errno == EPERM || errno == EROFS)) {
    folder_refused_ = true;
    return;
  }
  if (in_place_) {
    fp_ = fopen(path, "w+b");
    return;
  }
  if (fd < 0) return;
#if !defined(_WIN32)
  // The new file keeps the permissions of the one it replaces.
  if (existed) fchmod(fd, st.st_mode & 07777);
#else
  (void)existed;
#endif
  fp_ = stream_of(fd);
  if (fp_ == nullptr) {
    const int err = errno;
    close_fd(fd);
    fd_ = -1;
    discard();
    errno = err;
  }
}

outfile::~outfile() { discard(); }

void outfile::discard() {
  if (fp_ != nullptr) fclose(fp_);
  fp_ = nullptr;
  fd_ = -1;
  if (!temp_.empty()) std::remove(temp_.c_str());
  temp_.clear();
}

bool outfile::commit() {
  if (fp_ == nullptr) {
    errno = EBADF;
    return false;
  }
  int err = 0;
  auto fail = [&err] {
    if (err == 0) err = errno != 0 ? errno : EIO;
  };
  // A stream whose earlier write failed may flush cleanly: errno then still
  // holds that write's error.
  if (hooked("flush") || fflush(fp_) != 0 || ferror(fp_) != 0) fail();
#if !defined(_WIN32)
  if (err == 0 && fd_ >= 0) {
    // The unnamed file gets a temporary name for the rename.
    if (hooked("link")) {
      fail();
    } else {
      const std::string proc = "/proc/self/fd/" + std::to_string(fd_);
      for (int k = 0; k < temp_tries; ++k) {
        const std::string name = temp_name(target_, k);
        if (linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
          temp_ = name;
          break;
        }
        if (errno != EEXIST) break;
      }
      if (temp_.empty()) fail();
    }
  }
#endif
  if (err == 0 && hooked("close")) fail();
  if (fclose(fp_) != 0) fail();
  fp_ = nullptr;
  fd_ = -1;
  if (err == 0 && !in_place_ && (hooked("rename") || !replace(temp_, target_))) fail();
  if (err == 0) temp_.clear();
  discard();
  errno = err;
  return err == 0;
}

}  // namespace kylcuda
