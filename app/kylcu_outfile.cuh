// Output files that replace an earlier file only once they are complete, so
// that a run that fails or is killed half-way leaves the earlier file whole.
#pragma once

#include <cstdio>
#include <string>

namespace kylcuda {

// Writes under a temporary name beside the target and renames it over the
// target once the write and the close succeeded. On Linux the file has no
// name at all until it is complete (O_TMPFILE); elsewhere, or where the
// file system cannot do that, it is named TARGET.PID.tmp while written.
//
// A target that exists and is not a regular file (a device such as
// /dev/full, a pipe) is written in place, as fopen would; a symbolic link to
// a regular file has its target replaced and stays a link. A folder that
// refuses new files (no write permission, immutable, read-only) gets no
// file: an earlier file there is left as it was rather than written in
// place, where a run stopped half-way would leave it truncated.
class outfile {
 public:
  explicit outfile(const char* path);
  ~outfile();  // without a successful commit: closes and removes the temporary file
  outfile(const outfile&) = delete;
  outfile& operator=(const outfile&) = delete;

  // Null when no file could be opened (a missing folder, say); errno then
  // tells why.
  FILE* stream() const { return fp_; }

  // The stream is null because the folder refused a new file beside an
  // earlier one, which is kept.
  bool folder_refused() const { return folder_refused_; }

  // Flushes and closes the stream, then puts the file in place. False when
  // any step failed: the target is then as it was before (a target written
  // in place excepted) and no temporary file is left; errno tells why.
  bool commit();

 private:
  void discard();

  std::string target_;  // the file to replace, its link resolved
  std::string temp_;    // the temporary name while it exists, else empty
  FILE* fp_ = nullptr;
  int fd_ = -1;            // an unnamed file's descriptor, until it is named
  bool in_place_ = false;  // written directly to the target
  bool folder_refused_ = false;
};

// Test hook: called before each step of an outfile ("open", "create" of
// the temporary file, "flush", "link", "close", "rename"); a nonzero result makes that step fail with that errno
// value, and a hook may also stop the process there. Null, the default,
// fails nothing. The program never sets it.
using outfile_hook = int (*)(const char* step);
void set_outfile_hook(outfile_hook hook);

}  // namespace kylcuda
