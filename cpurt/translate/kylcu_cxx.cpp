// kylcu-c++: builds CUDA programs written for nvcc on the CPU runtime.
//   kylcu-c++ [nvcc's or g++'s flags, files] .cu files preprocessed, translated
//                                            and compiled; links the library
//   kylcu-c++ --dry-run ...                  prints the commands alone
//   kylcu-c++ --launcher <compiler> <args>   CMake's compiler launcher
//   kylcu-c++ --translate in.ii [-o out.ii]  the translation step alone
//   kylcu-c++ --racecheck [flags and files]  the same under ThreadSanitizer,
//                                            linking the library's racecheck
//                                            build (libkylculib3_racecheck.a)
//   kylcu-c++ --initcheck [flags and files]  every access checked for reads of
//                                            device memory never written, with
//                                            libkylculib3_initcheck.a
// It finds the library's headers and archive from its own place, installed
// (<prefix>/bin) or in the build tree.
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cpurt/translate/kylcu_translate.hpp"

namespace {

using args = std::vector<std::string>;

// Prefix of the program's own messages on standard error, so that they stand apart from those of
// the compilers it runs.
const char* const self = "kylcu-c++";

// True for folders as well as files. A failed stat for whatever reason, such as a folder that may
// not be searched, counts as absent.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The size test comes first because s.size() - n would wrap for a string shorter than the suffix.
bool ends_with(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// rfind with position 0 can match only at index 0, so the rest of the string is not searched.
bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// "/usr/bin/x" gives "/usr/bin", "/x" gives "/", and a name without a slash gives ".".
std::string dir_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Where the library is: its include root, the CUDA-named headers and the
// folder of its archive.
struct layout {
  std::string root, cuda_include, libdir;
};

// Tries the installed place first, then the build tree's paths fixed at compile time. The same
// header is the test for both, and false means neither has it; l then still holds the build tree's
// paths.
bool find_layout(layout& l) {
  char buf[4096];
  // readlink does not end its result with a null byte, so one byte of buf is kept back for it.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    buf[n] = '\0';
    // Installed: <prefix>/<bindir>/kylcu-c++.
    std::string prefix = dir_of(buf);
    // Climbs one folder for each slash in the bin folder's name, and the step after the loop
    // climbs the last one. With "lib/bin" and /opt/lib/bin/kylcu-c++, prefix goes from
    // /opt/lib/bin to /opt/lib, then to /opt.
    for (const char* p = KYLCU_INSTALL_BINDIR; *p != '\0'; ++p)
      if (*p == '/') prefix = dir_of(prefix);
    prefix = dir_of(prefix);
    const std::string root = prefix + "/" KYLCU_INSTALL_INCLUDEDIR "/kylculib3";
    // A program run from its build tree normally has no such header at the derived prefix and
    // falls through to the paths below.
    if (exists(root + "/cpurt/kylcu_cpurt.hpp")) {
      l = {root, root + "/cpurt/include", prefix + "/" KYLCU_INSTALL_LIBDIR};
      return true;
    }
  }
  l = {KYLCU_BUILD_ROOT, KYLCU_BUILD_ROOT "/cpurt/include", KYLCU_BUILD_LIBDIR};
  return exists(l.root + "/cpurt/kylcu_cpurt.hpp");
}

// Runs cmd (with its standard output going to the file stdout_to, when
// given) and gives its exit status.
// --dry-run (nvcc's -dryrun) prints the commands without running them;
// KYLCU_VERBOSE or -v prints them as they run.
bool dry_run = false, verbose = false;

void show(const args& cmd) {
  if (!dry_run && !verbose && std::getenv("KYLCU_VERBOSE") == nullptr) return;
  std::string line;
  for (const std::string& a : cmd) line += (line.empty() ? "" : " ") + a;
  std::fprintf(stderr, "%s\n", line.c_str());
}

int run(const args& cmd, const char* stdout_to = nullptr) {
  show(cmd);
  if (dry_run) return 0;
  std::vector<char*> argv;
  for (const std::string& a : cmd) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::fprintf(stderr, "%s: cannot start %s: %s\n", self, cmd[0].c_str(), std::strerror(errno));
    return 1;
  }
  if (pid == 0) {
    if (stdout_to != nullptr && std::freopen(stdout_to, "w", stdout) == nullptr) ::_exit(126);
    ::execvp(argv[0], argv.data());
    std::fprintf(stderr, "%s: cannot run %s: %s\n", self, cmd[0].c_str(), std::strerror(errno));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Leaves text alone when the file cannot be opened. An empty file succeeds with empty text: the
// failure that inserting nothing sets is on s, which is not tested.
bool read_file(const std::string& path, std::string& text) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream s;
  s << f.rdbuf();
  text = s.str();
  return true;
}

// The flush comes before the test so that an error on the last buffered bytes, such as a full
// disk, is reported; the destructor would drop it.
bool write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
  return bool(f.flush());
}

// Line markers of the library's headers get flag 3 (a system header), after
// the translation, which rewrites asserts outside system headers only: the
// user's warning flags then skip our headers, while the include path keeps
// our folder ahead of the user's -I (-isystem would put it after them).
std::string mark_ours(const std::string& text, const std::vector<std::string>& ours) {
  std::string out;
  out.reserve(text.size() + 4096);
  size_t p = 0;
  while (p < text.size()) {
    size_t e = text.find('\n', p);
    if (e == std::string::npos) e = text.size();
    const bool marker = e - p > 4 && text[p] == '#' && text[p + 1] == ' ' && text[p + 2] >= '0' && text[p + 2] <= '9';
    const size_t q = marker ? text.find('"', p) : std::string::npos;
    const size_t r = q < e ? text.rfind('"', e - 1) : std::string::npos;
    bool mine = false;
    if (q < e && r != std::string::npos && r > q) {
      const std::string path = text.substr(q + 1, r - q - 1);
      for (const std::string& o : ours) mine = mine || starts_with(path, o.c_str());
    }
    if (!mine) {
      out.append(text, p, e - p);
    } else {
      // Flags in increasing order: 1 or 2, then 3, then 4.
      bool f[5] = {};
      for (size_t k = r + 1; k < e; ++k)
        if (text[k] >= '1' && text[k] <= '4') f[text[k] - '0'] = true;
      f[3] = true;
      out.append(text, p, r + 1 - p);
      for (int k = 1; k <= 4; ++k)
        if (f[k]) out += " " + std::to_string(k);
    }
    if (e < text.size()) out += '\n';
    p = e + 1;
  }
  return out;
}

// Translates in into out ("-" for standard output); 0 on success. The
// headers under the folders ours are marked as system headers.
int translate_file(const std::string& in, const std::string& out,
                   kylcu_translate::side sd = kylcu_translate::side::whole,
                   const std::vector<std::string>& ours = {}) {
  if (dry_run) {
    show({self, "--translate", in, "-o", out});
    return 0;
  }
  std::string text, result, errors;
  if (!read_file(in, text)) {
    std::fprintf(stderr, "%s: cannot read %s\n", self, in.c_str());
    return 1;
  }
  text = kylcu_translate::restore_columns(text, read_file);
  if (!kylcu_translate::translate(text, result, errors, sd)) {
    std::fputs(errors.c_str(), stderr);
    return 1;
  }
  if (!ours.empty()) result = mark_ours(result, ours);
  if (out == "-") {
    std::fwrite(result.data(), 1, result.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (!write_file(out, result)) {
    std::fprintf(stderr, "%s: cannot write %s\n", self, out.c_str());
    return 1;
  }
  return 0;
}

// A private folder for the intermediate files, removed with everything in it.
class scratch {
 public:
  // mkdtemp writes the unique name over the X's, hence a writable copy that ends in a null byte.
  // On failure dir_ stays empty, which ok() reports and compile_cu checks before it asks for
  // files.
  scratch() {
    const char* t = std::getenv("TMPDIR");
    std::string pattern = std::string(t != nullptr && *t != '\0' ? t : "/tmp") + "/kylcu-c++.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) != nullptr) dir_ = buf.data();
  }
  // rmdir removes only an empty folder, so the files go first. A name handed out but never written
  // merely makes unlink fail, which does no harm.
  ~scratch() {
    for (const std::string& f : files_) ::unlink(f.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  // A copy would remove the folder while the other object still uses it.
  scratch(const scratch&) = delete;
  scratch& operator=(const scratch&) = delete;

  bool ok() const { return !dir_.empty(); }
  std::string file(const std::string& name) {
    files_.push_back(dir_ + "/" + std::to_string(files_.size()) + "-" + name);
    return files_.back();
  }
  // name itself, when no other file has it (an archive's member names).
  std::string named(const std::string& name) {
    const std::string path = dir_ + "/" + name;
    for (const std::string& f : files_)
      if (f == path) return file(name);
    files_.push_back(path);
    return path;
  }

 private:
  std::string dir_;
  std::vector<std::string> files_;
};

std::string base_name(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Drops the folder too, so a default output lands in the current folder, as with other compilers:
// "src/k.cu" with ".o" gives "k.o". Only the last extension goes: "a.b.cu" gives "a.b.o".
std::string replace_extension(const std::string& path, const char* ext) {
  const std::string base = base_name(path);
  const size_t dot = base.find_last_of('.');
  return (dot == std::string::npos ? base : base.substr(0, dot)) + ext;
}

// -std=c++14 and older: refused. Returns false with a message.
bool standard_ok(const std::string& flag) {
  // Skips the five characters of "-std=", which callers have checked. The list below also holds
  // the draft names, c++0x for C++11 and c++1y for C++14.
  const std::string v = flag.substr(5);
  static const char* const old[] = {"c++98", "c++03", "c++0x", "c++11", "c++1y", "c++14",
                                    "gnu++98", "gnu++03", "gnu++0x", "gnu++11", "gnu++1y", "gnu++14"};
  for (const char* o : old) {
    if (v == o) {
      std::fprintf(stderr, "%s: %s: CUDA programs on the CPU runtime need C++17 or newer (-std=c++17)\n", self,
                   flag.c_str());
      return false;
    }
  }
  return true;
}

// One compiler invocation's flags, sorted by the step that takes them.
struct flags {
  args both;    // preprocessing: every flag in the order given (-D, -I, -include ... too)
  args common;  // compiling and linking: the flags that are not the preprocessor's only
  args deps;    // -MD -MF ... (preprocessing only)
  args includes;  // -include, -imacros: after our cuda_runtime.h, as nvcc has them
  bool has_std = false;
  bool has_mt = false, has_mf = false, has_md = false;
};

// Flags of the preprocessor that take a value.
bool pp_with_value(const std::string& a) {
  // Matches the bare flag, whose value is the next argument. The joined form, such as -DX=1, is
  // left to pp_joined.
  static const char* const f[] = {"-D", "-U", "-I", "-include", "-imacros", "-isystem", "-iquote", "-idirafter",
                                  "-iprefix", "-iwithprefix", "-iwithprefixbefore"};
  for (const char* x : f)
    if (a == x) return true;
  return false;
}
// The size test turns away a bare "-D", whose value would be a separate argument. The three names
// at the end are switches without a value.
bool pp_joined(const std::string& a) {
  static const char* const f[] = {"-D", "-U", "-I", "-isystem", "-iquote", "-idirafter", "-Wp,"};
  for (const char* x : f)
    if (starts_with(a, x) && a.size() > std::strlen(x)) return true;
  return a == "-nostdinc" || a == "-nostdinc++" || a == "-undef";
}

// The CUDA toolkit's include folder that holds path, when it is one (and
// not ours): the folder, or its parents, with the toolkit's own headers.
std::string toolkit_root(const std::string& path, const layout& l) {
  std::string d = dir_of(path);
  for (int up = 0; up < 6 && d.size() > 1; ++up, d = dir_of(d)) {
    if (d == l.cuda_include) return "";
    if (exists(d + "/cuda_runtime_api.h") && exists(d + "/crt/host_config.h")) return d;
  }
  return "";
}

const char* toolkit_part(const std::string& name) {
  static const char* const parts[][2] = {
      {"cublas", "cuBLAS"},   {"cufft", "cuFFT"},    {"curand", "cuRAND"},     {"cusparse", "cuSPARSE"},
      {"cusolver", "cuSOLVER"}, {"thrust/", "Thrust"}, {"cub/", "CUB"},        {"nvrtc", "NVRTC"},
      {"npp", "NPP"},         {"nvjpeg", "nvJPEG"},  {"nvml", "NVML"},         {"cudnn", "cuDNN"},
      {"nccl", "NCCL"},       {"cutensor", "cuTENSOR"}, {"nvblas", "NVBLAS"},  {"cufile", "cuFile"},
      {"cuda/", "this part of libcu++"}, {"crt/", "the toolkit's internals"}};
  for (const auto& p : parts)
    if (name.rfind(p[0], 0) == 0) return p[1];
  return "what it declares";
}

// A header of an installed CUDA toolkit reached through the include path
// (one the CPU runtime does not provide) stops the build here, naming it,
// before its own declarations clash with the runtime's.
int toolkit_headers(const std::string& ii, const layout& l) {
  std::ifstream in(ii);
  std::string file = "<input>", name, root;
  auto report = [&](const std::string& where, long line) {
    std::fprintf(stderr,
                 "%s:%ld: error: <%s> is a header of the CUDA toolkit in %s, which the CPU runtime does not use: %s "
                 "is not supported\n",
                 where.c_str(), line, name.c_str(), root.c_str(), toolkit_part(name));
    return 1;
  };
  // Line markers: # N "file" flags; 1 enters a file, 2 returns to one (the
  // line after its #include).
  for (std::string text; std::getline(in, text);) {
    if (text.size() < 4 || text[0] != '#' || text[1] != ' ' || !(text[2] >= '0' && text[2] <= '9')) continue;
    const size_t q = text.find('"'), e = text.rfind('"');
    if (q == std::string::npos || e <= q) continue;
    const std::string path = text.substr(q + 1, e - q - 1);
    const std::string flags = text.substr(e + 1) + " ";
    if (root.empty() && flags.find(" 1 ") != std::string::npos && !path.empty() && path[0] == '/') {
      root = toolkit_root(path, l);
      if (!root.empty()) name = path.substr(root.size() + 1);
    } else if (!root.empty() && flags.find(" 2 ") != std::string::npos && toolkit_root(path, l).empty()) {
      return report(path, std::atol(text.c_str() + 2) - 1);
    }
    if (root.empty()) file = path;
  }
  return root.empty() ? 0 : report(file, 0);
}

// nvcc's macros, in both of its compilations.
const char* const nvcc_macros[] = {"-D__CUDACC__",
                                   "-D__NVCC__",
                                   "-D__CUDACC_VER_MAJOR__=13",
                                   "-D__CUDACC_VER_MINOR__=0",
                                   "-D__CUDACC_VER_BUILD__=88",
                                   "-D__CUDA_ARCH_LIST__=750"};
// The device compilation's architecture: the compute capability the
// runtime reports (7.5).
const char* const device_arch = "-D__CUDA_ARCH__=750";

// What readelf says of an object's symbols, by name.
struct symbol {
  std::string type, bind, vis;
  bool defined = false;
};

bool object_symbols(const std::string& obj, const std::string& listing, std::map<std::string, symbol>& syms) {
  if (run({"readelf", "-sW", obj}, listing.c_str()) != 0) {
    std::fprintf(stderr, "%s: cannot list the symbols of %s with readelf (binutils)\n", self, obj.c_str());
    return false;
  }
  std::ifstream in(listing);
  for (std::string line; std::getline(in, line);) {
    // Num: Value Size Type Bind Vis Ndx Name
    std::istringstream l(line);
    std::string num, value, size, ndx, name;
    symbol sym;
    if (!(l >> num >> value >> size >> sym.type >> sym.bind >> sym.vis >> ndx >> name) || num.back() != ':') continue;
    sym.defined = ndx != "UND";
    auto it = syms.find(name);
    // A name listed twice (a local and a global): the defined global speaks.
    if (it == syms.end() || (sym.defined && sym.bind != "LOCAL")) syms[name] = sym;
  }
  return true;
}

bool function(const symbol& s) { return s.type == "FUNC" || s.type == "IFUNC"; }
bool object(const symbol& s) { return s.type == "OBJECT" || s.type == "TLS" || s.type == "COMMON"; }

// Links the host and device objects of one file into out. The device
// object keeps under their names what the host one needs from it (its
// kernels, which the host side only declares), its functions for the
// device only (protected: other files' device code calls them) and the
// device variables (weak on the host side); its other functions are renamed
// NAME.device, so that a __host__ __device__ function has each side's body,
// and so is an object the host side defines strongly too. Weak objects
// (static locals of inline functions, guards, type information) stay
// shared. Its static constructors are dropped: they are the host side's.
int link_sides(const args& compiler, const std::string& host, const std::string& device, const std::string& out,
               scratch& tmp) {
  std::map<std::string, symbol> hs, ds;
  if (!object_symbols(host, tmp.file("host.syms"), hs) || !object_symbols(device, tmp.file("device.syms"), ds))
    return 1;
  const std::string names = tmp.file("device.rename");
  {
    std::ofstream r(names);
    for (const auto& [name, d] : ds) {
      if (!d.defined || name.empty()) continue;
      const auto h = hs.find(name);
      const bool host_needs = h != hs.end() && !h->second.defined;
      const bool host_strong = h != hs.end() && h->second.defined && h->second.bind == "GLOBAL";
      bool rename = false;
      if (function(d) && d.bind != "LOCAL")
        rename = !host_needs && d.vis != "PROTECTED";
      else if (d.type == "NOTYPE" && d.bind == "LOCAL")
        rename = starts_with(name, "_Z");  // a COMDAT group's signature (a constructor's C5, ...)
      else if (object(d) && d.bind == "GLOBAL")
        rename = host_strong && object(h->second);
      if (rename) r << name << ' ' << name << ".device\n";
    }
    if (!r.flush()) {
      std::fprintf(stderr, "%s: cannot write %s\n", self, names.c_str());
      return 1;
    }
  }
  const std::string renamed = tmp.file("device.o");
  if (const int rc = run({"objcopy", "--redefine-syms=" + names, "-R", ".init_array*", "-R", ".rela.init_array*",
                          "-R", ".ctors*", "-R", ".rela.ctors*", device, renamed}))
    return rc;
  args ld = compiler;
  for (const char* a : {"-r", "-nostdlib", "-o"}) ld.push_back(a);
  ld.push_back(out);
  ld.push_back(host);
  ld.push_back(renamed);
  return run(ld);
}

// The steps for one .cu file: preprocess, translate, compile (mode "-c" or
// "-S"; "-E" stops after the translation and writes it to out). As nvcc
// does, the file is preprocessed for the host and for the device
// (__CUDA_ARCH__ defined); when the two texts differ, each side is
// translated and compiled apart and the objects linked into one.
int compile_cu(const args& compiler, const flags& f, const layout& l, const std::string& src, const std::string& out,
               const char* mode, scratch& tmp) {
  if (!tmp.ok()) {
    std::fprintf(stderr, "%s: cannot make a temporary folder: %s\n", self, std::strerror(errno));
    return 1;
  }
  const std::string ii = tmp.file(replace_extension(src, ".ii"));
  const std::string tr = tmp.file(replace_extension(src, ".tr.ii"));
  // The same preprocessing for both sides; the host's writes the depfile.
  args common = compiler;
  for (const char* a : {"-E", "-x", "c++"}) common.push_back(a);
  common.push_back("-I" + l.cuda_include);
  common.insert(common.end(), f.both.begin(), f.both.end());
  if (!f.has_std) common.push_back("-std=c++17");
  for (const char* a : {"-DKYLCU_BACKEND_CPU", "-DKYLCU_CPURT_TRANSLATED"}) common.push_back(a);
  common.insert(common.end(), std::begin(nvcc_macros), std::end(nvcc_macros));
  common.push_back("-I" + l.root);
  common.push_back("-include");
  common.push_back("cuda_runtime.h");
  common.insert(common.end(), f.includes.begin(), f.includes.end());
  common.push_back(src);
  // -M, -MM: the dependency list alone, on standard output or in -MF's
  // file (or -o's), as nvcc gives it.
  if (std::string(mode) == "-M") {
    args cmd = compiler;
    cmd.insert(cmd.end(), f.deps.begin(), f.deps.end());
    cmd.insert(cmd.end(), common.begin() + long(compiler.size()), common.end());
    if (!out.empty()) {
      cmd.push_back("-o");
      cmd.push_back(out);
    }
    return run(cmd);
  }
  common.push_back("-o");
  args pre = compiler;
  pre.insert(pre.end(), f.deps.begin(), f.deps.end());
  // The depfile names the object, as it would without the extra step.
  if (f.has_md && !f.has_mt && std::string(mode) != "-E") {
    pre.push_back("-MT");
    pre.push_back(out);
  }
  if (f.has_md && !f.has_mf) {
    pre.push_back("-MF");
    const size_t dot = out.find_last_of('.');
    pre.push_back((dot == std::string::npos || dot < out.find_last_of('/') + 1 ? out : out.substr(0, dot)) + ".d");
  }
  pre.insert(pre.end(), common.begin() + long(compiler.size()), common.end());
  args device_pre = compiler;
  device_pre.push_back(device_arch);
  device_pre.insert(device_pre.end(), common.begin() + long(compiler.size()), common.end());
  pre.push_back(ii);
  if (const int rc = run(pre)) return rc;
  if (!dry_run)
    if (const int rc = toolkit_headers(ii, l)) return rc;
  const std::vector<std::string> ours{l.cuda_include + "/", l.root + "/cpurt/"};
  if (std::string(mode) == "-E") return translate_file(ii, out.empty() ? "-" : out, kylcu_translate::side::whole, ours);
  auto compile = [&](const std::string& text, const std::string& obj, bool split_side = false) {
    args cc = compiler;
    for (const char* a : {"-x", "c++-cpp-output", mode}) cc.push_back(a);
    cc.push_back(text);
    cc.push_back("-o");
    cc.push_back(obj);
    cc.insert(cc.end(), f.common.begin(), f.common.end());
    if (!f.has_std) cc.push_back("-std=c++17");
    if (split_side) cc.push_back("-fno-lto");  // the objects' symbols are renamed
    return run(cc);
  };
  bool split = false;
  const std::string ii_device = tmp.file(replace_extension(src, ".device.ii"));
  if (std::string(mode) == "-c") {
    args dev = device_pre;
    dev.push_back(ii_device);
    if (const int rc = run(dev)) return rc;
    std::string a, b;
    split = !dry_run && (!read_file(ii, a) || !read_file(ii_device, b) || a != b);
  }
  if (!split) {
    if (const int rc = translate_file(ii, tr, kylcu_translate::side::whole, ours)) return rc;
    return compile(tr, out);
  }
  const std::string tr_device = tmp.file(replace_extension(src, ".device.tr.ii"));
  const std::string host_o = tmp.file(replace_extension(src, ".host.o"));
  const std::string device_o = tmp.file(replace_extension(src, ".device.o"));
  if (const int rc = translate_file(ii, tr, kylcu_translate::side::host, ours)) return rc;
  if (const int rc = compile(tr, host_o, true)) return rc;
  if (const int rc = translate_file(ii_device, tr_device, kylcu_translate::side::device, ours)) return rc;
  if (const int rc = compile(tr_device, device_o, true)) return rc;
  return link_sides(compiler, host_o, device_o, out, tmp);
}

bool is_cu(const std::string& file) { return ends_with(file, ".cu"); }

// The driver keeps these in one list with the inputs, because a linker resolves libraries in the
// order given. The size tests leave a bare -l or -L to the driver, which takes the next argument
// as its value.
bool link_only(const std::string& x) {
  return (starts_with(x, "-l") && x.size() > 2) || (starts_with(x, "-L") && x.size() > 2) || starts_with(x, "-Wl,") ||
         x == "-shared" || starts_with(x, "-static") || x == "-rdynamic" || x == "-s" || x == "-nostdlib" ||
         x == "-nodefaultlibs" || x == "-pie" || x == "-no-pie";
}

// ---- nvcc's command line

// What the driver does with one of nvcc's flags.
enum class act {
  none,      // accepted, no effect on a CPU (architectures, PTX, device link ...)
  refuse,    // its output is GPU code, or it runs something else
  to,        // the host compiler's flag given in the table (--debug: -g)
  joined,    // host flag + value: --std c++17: -std=c++17
  list,      // host flag per comma-separated value: -I a,b: -Ia -Ib
  own        // the driver's own handling, by name
};

struct nvcc_flag {
  const char* lng;    // --long-name
  const char* shrt;   // -short-name
  bool value;         // takes a value: -f v, -f=v, --flag=v, --flag v
  act what;
  const char* host;   // the host flag (to, joined, list), or why it is refused
};

const nvcc_flag nvcc_flags[] = {
    // Phases.
    {"--cuda", "-cuda", false, act::refuse, "its output is the translation of nvcc's own front end"},
    {"--cubin", "-cubin", false, act::refuse, "there is no GPU code on a CPU"},
    {"--fatbin", "-fatbin", false, act::refuse, "there is no GPU code on a CPU"},
    {"--ptx", "-ptx", false, act::refuse, "there is no GPU code on a CPU"},
    {"--optix-ir", "-optix-ir", false, act::refuse, "there is no GPU code on a CPU"},
    {"--ltoir", "-ltoir", false, act::refuse, "there is no GPU code on a CPU"},
    {"--preprocess", "-E", false, act::to, "-E"},
    {"--generate-dependencies", "-M", false, act::to, "-M"},
    {"--generate-nonsystem-dependencies", "-MM", false, act::to, "-MM"},
    {"--generate-dependencies-with-compile", "-MD", false, act::to, "-MD"},
    {"--generate-nonsystem-dependencies-with-compile", "-MMD", false, act::to, "-MMD"},
    {"--dependency-output", "-MF", true, act::own, nullptr},
    {"--generate-dependency-targets", "-MP", false, act::to, "-MP"},
    {"--dependency-target-name", "-MT", true, act::own, nullptr},
    {"--compile", "-c", false, act::to, "-c"},
    {"--device-c", "-dc", false, act::to, "-c"},
    {"--device-w", "-dw", false, act::to, "-c"},
    {"--device-link", "-dlink", false, act::own, nullptr},
    {"--link", "-link", false, act::none, nullptr},
    {"--lib", "-lib", false, act::own, nullptr},
    {"--run", "-run", false, act::refuse, "build the program, then run it"},
    {"--run-args", "-run-args", true, act::refuse, "build the program, then run it"},
    // Files and paths.
    {"--output-file", "-o", true, act::own, nullptr},
    {"--pre-include", "-include", true, act::list, "-include"},
    {"--objdir-as-tempdir", "-objtemp", false, act::none, nullptr},
    {"--library", "-l", true, act::list, "-l"},
    {"--define-macro", "-D", true, act::list, "-D"},
    {"--undefine-macro", "-U", true, act::list, "-U"},
    {"--include-path", "-I", true, act::list, "-I"},
    {"--system-include", "-isystem", true, act::list, "-isystem"},
    {"--library-path", "-L", true, act::list, "-L"},
    {"--output-directory", "-odir", true, act::own, nullptr},
    {"--compiler-bindir", "-ccbin", true, act::own, nullptr},
    {"--allow-unsupported-compiler", "-allow-unsupported-compiler", false, act::none, nullptr},
    {"--archiver-binary", "-arbin", true, act::own, nullptr},
    {"--cudart", "-cudart", true, act::none, nullptr},
    {"--cudadevrt", "-cudadevrt", true, act::none, nullptr},
    {"--libdevice-directory", "-ldir", true, act::none, nullptr},
    {"--target-directory", "-target-dir", true, act::none, nullptr},
    {"--use-local-env", "-use-local-env", false, act::none, nullptr},
    {"--force-cl-env-setup", "-force-cl-env-setup", false, act::none, nullptr},
    // The compiler's behaviour.
    {"--profile", "-pg", false, act::to, "-pg"},
    {"--debug", "-g", false, act::to, "-g"},
    {"--device-debug", "-G", false, act::none, nullptr},
    {"--generate-line-info", "-lineinfo", false, act::none, nullptr},
    {"--optimization-info", "-opt-info", true, act::none, nullptr},
    {"--optimize", "-O", true, act::joined, "-O"},
    {"--Ofast-compile", "-Ofc", true, act::none, nullptr},
    {"--dopt", "-dopt", true, act::none, nullptr},
    {"--dlink-time-opt", "-dlto", false, act::none, nullptr},
    {"--lto", "-lto", false, act::none, nullptr},
    {"--gen-opt-lto", "-gen-opt-lto", false, act::none, nullptr},
    {"--ftemplate-backtrace-limit", "-ftemplate-backtrace-limit", true, act::joined, "-ftemplate-backtrace-limit="},
    {"--ftemplate-depth", "-ftemplate-depth", true, act::joined, "-ftemplate-depth="},
    {"--no-exceptions", "-noeh", false, act::to, "-fno-exceptions"},
    {"--shared", "-shared", false, act::to, "-shared"},
    {"--x", "-x", true, act::own, nullptr},
    {"--std", "-std", true, act::joined, "-std="},
    {"--no-host-device-initializer-list", "-nohdinitlist", false, act::none, nullptr},
    {"--no-host-device-move-forward", "-nohdmoveforward", false, act::none, nullptr},
    {"--expt-relaxed-constexpr", "-expt-relaxed-constexpr", false, act::none, nullptr},
    {"--extended-lambda", "-extended-lambda", false, act::none, nullptr},
    {"--expt-extended-lambda", "-expt-extended-lambda", false, act::none, nullptr},
    {"--machine", "-m", true, act::joined, "-m"},
    {"--m64", "-m64", false, act::to, "-m64"},
    // Options of the phases.
    {"--compiler-options", "-Xcompiler", true, act::own, nullptr},
    {"--linker-options", "-Xlinker", true, act::own, nullptr},
    {"--archive-options", "-Xarchive", true, act::own, nullptr},
    {"--ptxas-options", "-Xptxas", true, act::none, nullptr},
    {"--nvlink-options", "-Xnvlink", true, act::none, nullptr},
    {"--cudafe-options", "-Xcudafe", true, act::none, nullptr},
    {"--fatbinary-options", "-Xfatbin", true, act::none, nullptr},
    {"--static-global-template-stub", "-static-global-template-stub", true, act::none, nullptr},
    {"--device-entity-has-hidden-visibility", "-device-entity-has-hidden-visibility", true, act::none, nullptr},
    // The driver itself: it takes the host compiler's flags anyway.
    {"--forward-unknown-to-host-compiler", "-forward-unknown-to-host-compiler", false, act::none, nullptr},
    {"--forward-unknown-to-host-linker", "-forward-unknown-to-host-linker", false, act::none, nullptr},
    {"--forward-unknown-opts", "-forward-unknown-opts", false, act::none, nullptr},
    {"--dont-use-profile", "-noprof", false, act::none, nullptr},
    {"--dryrun", "-dryrun", false, act::own, nullptr},
    {"--dry-run", "-dry-run", false, act::own, nullptr},
    {"--verbose", "-v", false, act::own, nullptr},
    {"--threads", "-t", true, act::none, nullptr},
    {"--split-compile", "-split-compile", true, act::none, nullptr},
    {"--split-compile-extended", "-split-compile-extended", true, act::none, nullptr},
    {"--fdevice-syntax-only", "-fdevice-syntax-only", false, act::none, nullptr},
    {"--fdevice-time-trace", "-fdevice-time-trace", true, act::none, nullptr},
    {"--keep", "-keep", false, act::none, nullptr},
    {"--keep-dir", "-keep-dir", true, act::none, nullptr},
    {"--save-temps", "-save-temps", false, act::none, nullptr},
    {"--clean-targets", "-clean", false, act::refuse, "it removes files instead of building them"},
    {"--time", "-time", true, act::none, nullptr},
    {"--input-drive-prefix", "-idp", true, act::none, nullptr},
    {"--dependency-drive-prefix", "-ddp", true, act::none, nullptr},
    {"--drive-prefix", "-dp", true, act::none, nullptr},
    {"--no-align-double", "--no-align-double", false, act::none, nullptr},
    {"--no-device-link", "-nodlink", false, act::none, nullptr},
    // GPU code generation: kernels here are host code, whose math stays exact.
    {"--gpu-architecture", "-arch", true, act::none, nullptr},
    {"--gpu-code", "-code", true, act::none, nullptr},
    {"--generate-code", "-gencode", true, act::none, nullptr},
    {"--relocatable-device-code", "-rdc", true, act::none, nullptr},
    {"--entries", "-e", true, act::none, nullptr},
    {"--maxrregcount", "-maxrregcount", true, act::none, nullptr},
    {"--use_fast_math", "-use_fast_math", false, act::none, nullptr},
    {"--ftz", "-ftz", true, act::none, nullptr},
    {"--prec-div", "-prec-div", true, act::none, nullptr},
    {"--prec-sqrt", "-prec-sqrt", true, act::none, nullptr},
    {"--fmad", "-fmad", true, act::none, nullptr},
    {"--extra-device-vectorization", "-extra-device-vectorization", false, act::none, nullptr},
    {"--default-stream", "-default-stream", true, act::none, nullptr},  // streams run at once either way
    {"--disable-warnings", "-w", false, act::to, "-w"},
    {"--keep-device-functions", "-keep-device-functions", false, act::none, nullptr},
    {"--source-in-ptx", "-src-in-ptx", false, act::none, nullptr},
    {"--restrict", "-restrict", false, act::none, nullptr},
    {"--resource-usage", "-res-usage", false, act::none, nullptr},
    {"--extensible-whole-program", "-ewp", false, act::none, nullptr},
    {"--no-compress", "-no-compress", false, act::none, nullptr},
    {"--qpp-config", "-qpp-config", true, act::none, nullptr},
    {"--compile-as-tools-patch", "-astoolspatch", false, act::none, nullptr},
    {"--list-gpu-code", "-code-ls", false, act::own, nullptr},
    {"--list-gpu-arch", "-arch-ls", false, act::own, nullptr},
    {"--display-error-number", "-err-no", false, act::none, nullptr},
    {"--no-display-error-number", "-no-err-no", false, act::none, nullptr},
    {"--diag-error", "-diag-error", true, act::none, nullptr},
    {"--diag-suppress", "-diag-suppress", true, act::none, nullptr},
    {"--diag-warn", "-diag-warn", true, act::none, nullptr},
    {"--host-linker-script", "-hls", true, act::none, nullptr},
    {"--augment-host-linker-script", "-aug-hls", false, act::none, nullptr},
    {"--brief-diagnostics", "-brief-diag", true, act::none, nullptr},
    {"--jump-table-density", "-jtd", true, act::none, nullptr},
    {"--relocatable-ptx", "-reloc-ptx", false, act::none, nullptr},
    {"--device-stack-protector", "-device-stack-protector", true, act::none, nullptr},
    {"--compress-mode", "-compress-mode", true, act::none, nullptr},
    {"--frandom-seed", "-frandom-seed", true, act::joined, "-frandom-seed="},
    {"--sanitize", "-sanitize", true, act::refuse, "compute-sanitizer's tools are GPU tools (see --racecheck)"},
    {"--jobserver", "-jobserver", false, act::none, nullptr},
    {"--help", "-h", false, act::own, nullptr},
    {"--version", "-V", false, act::own, nullptr},
    {"--options-file", "-optf", true, act::own, nullptr},
    // Warnings: the host compiler's, or the device front end's (none here).
    {"--Werror", "-Werror", true, act::own, nullptr},
    {"--Wreorder", "-Wreorder", false, act::to, "-Wreorder"},
    {"--Wno-deprecated-declarations", "-Wno-deprecated-declarations", false, act::to, "-Wno-deprecated-declarations"},
    {"--Wno-deprecated-gpu-targets", "-Wno-deprecated-gpu-targets", false, act::none, nullptr},
    {"--Wdefault-stream-launch", "-Wdefault-stream-launch", false, act::none, nullptr},
    {"--Wmissing-launch-bounds", "-Wmissing-launch-bounds", false, act::none, nullptr},
    {"--Wext-lambda-captures-this", "-Wext-lambda-captures-this", false, act::none, nullptr},
};

// The driver's state from nvcc's flags that are not the host compiler's.
struct nvcc_state {
  args ccbin;                 // -ccbin: the host compiler
  std::string arbin = "ar";   // -arbin
  args ar_options;            // -Xarchive
  std::string odir;           // -odir
  bool dlink = false, lib = false, help = false, version = false;
  bool list_code = false, list_arch = false;
};

// nvcc's way to split a value: commas; in -Xcompiler and -Xlinker also
// blanks outside quotes, so that "-O3 -march=native" is two flags.
args split_value(const std::string& v, bool blanks) {
  args parts;
  std::string cur;
  char quote = 0;
  bool any = false;
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      else cur += c;
    } else if (c == '"' || c == '\'') {
      quote = c;
      any = true;
    } else if (c == '\\' && i + 1 < v.size() && (v[i + 1] == ',' || v[i + 1] == '\\' || v[i + 1] == '"')) {
      cur += v[++i];
    } else if (c == ',' || (blanks && (c == ' ' || c == '\t' || c == '\n'))) {
      if (!cur.empty() || any) parts.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur += c;
    }
  }
  if (!cur.empty() || any) parts.push_back(cur);
  return parts;
}

// The words of an options file, as a shell splits them.
bool options_file(const std::string& path, args& words) {
  std::string text;
  if (!read_file(path, text)) {
    std::fprintf(stderr, "%s: cannot read the options file %s\n", self, path.c_str());
    return false;
  }
  std::string cur;
  bool in = false;
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      else if (c == '\\' && quote == '"' && i + 1 < text.size()) cur += text[++i];
      else cur += c;
    } else if (c == '"' || c == '\'') {
      quote = c;
      in = true;
    } else if (c == '\\' && i + 1 < text.size()) {
      cur += text[++i];
      in = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in) words.push_back(cur);
      cur.clear();
      in = false;
    } else {
      cur += c;
      in = true;
    }
  }
  if (in) words.push_back(cur);
  return true;
}

// The host compiler that -ccbin names: a compiler, or the folder of one.
// A C compiler's name gives its C++ compiler, which links the C++ library.
args host_compiler(const std::string& v) {
  struct stat st;
  if (::stat(v.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    const std::string usual = base_name(KYLCU_CXX_COMPILER);
    for (const std::string& n : {usual, std::string("g++"), std::string("c++"), std::string("clang++")})
      if (exists(v + "/" + n)) return {v + "/" + n};
    return {v + "/g++"};
  }
  const std::string dir = v.find('/') == std::string::npos ? "" : v.substr(0, v.find_last_of('/') + 1);
  const std::string name = base_name(v);
  static const char* const c_cxx[][2] = {{"gcc", "g++"}, {"cc", "c++"}, {"clang", "clang++"}};
  for (const auto& p : c_cxx) {
    const size_t n = std::strlen(p[0]);
    // gcc, gcc-12, x86_64-linux-gnu-gcc-12 ...
    const size_t at = name.rfind(p[0]);
    if (at == std::string::npos || (at > 0 && name[at - 1] != '-')) continue;
    const std::string rest = name.substr(at + n);
    if (rest.empty() || (rest[0] == '-' && rest.find_first_not_of("-.0123456789") == std::string::npos))
      return {dir + name.substr(0, at) + p[1] + rest};
  }
  return {v};
}

// nvcc's kinds for -Werror: those that are the host compiler's become its
// -Werror=..., the device front end's have no effect here.
bool werror(const std::string& v, args& out) {
  for (const std::string& k : split_value(v, false)) {
    if (k == "all-warnings") out.push_back("-Werror");
    else if (k == "reorder" || k == "deprecated-declarations") out.push_back("-Werror=" + k);
    else if (k == "cross-execution-space-call" || k == "default-stream-launch" || k == "missing-launch-bounds" ||
             k == "ext-lambda-captures-this") continue;
    else out.push_back("-Werror=" + k);  // the host compiler's own kind
  }
  return true;
}

// The flag of nvcc that x names (its long or short name, before any '='),
// or null.
const nvcc_flag* find_nvcc(const std::string& x) {
  const std::string name = x.substr(0, x.find('='));
  const bool has_value = name.size() < x.size();
  for (const nvcc_flag& f : nvcc_flags)
    if ((name == f.lng || name == f.shrt) && (f.value || !has_value)) return &f;
  return nullptr;
}

// nvcc's command line to the host compiler's flags (in out) and the
// driver's state. The host compiler's own flags pass as they are.
bool from_nvcc(const args& in, args& out, nvcc_state& s, int depth) {
  for (size_t i = 0; i < in.size(); ++i) {
    const std::string& x = in[i];
    if (x.size() < 2 || x[0] != '-') {
      out.push_back(x);
      continue;
    }
    // The host compiler's joined forms, whose values nvcc splits at commas.
    if (x.size() > 2 && (x[1] == 'D' || x[1] == 'U' || x[1] == 'I' || x[1] == 'L' || x[1] == 'l') &&
        find_nvcc(x) == nullptr) {
      for (const std::string& v : split_value(x.substr(2), false)) out.push_back(x.substr(0, 2) + v);
      continue;
    }
    // -Werror alone and -Werror=kind are the host compiler's too.
    if (x == "-Werror" && !(i + 1 < in.size() && !in[i + 1].empty() && in[i + 1][0] != '-' &&
                            in[i + 1].find('.') == std::string::npos)) {
      out.push_back(x);
      continue;
    }
    // -O3, -Os: the host compiler's; -O alone with a level after it: nvcc's.
    if (starts_with(x, "-O") && x.size() > 2 && x[2] != '=' && x != "-Ofc") {
      out.push_back(x);
      continue;
    }
    if (x == "-O" && !(i + 1 < in.size() && in[i + 1].size() <= 4 && !in[i + 1].empty() && in[i + 1][0] != '-')) {
      out.push_back(x);
      continue;
    }
    const nvcc_flag* f = find_nvcc(x);
    if (f == nullptr) {
      if (starts_with(x, "--")) {
        static const char* const gcc[] = {"--param", "--sysroot", "--coverage", "--racecheck", "--initcheck"};
        const std::string name = x.substr(0, x.find('='));
        bool ok = false;
        for (const char* g : gcc) ok = ok || name == g;
        if (!ok) {
          std::fprintf(stderr, "%s: %s is not a flag of nvcc or of the host compiler\n", self, x.c_str());
          return false;
        }
      }
      out.push_back(x);
      continue;
    }
    std::string v;
    if (f->value) {
      const size_t eq = x.find('=');
      if (eq != std::string::npos) {
        v = x.substr(eq + 1);
      } else if (i + 1 < in.size()) {
        v = in[++i];
      } else {
        std::fprintf(stderr, "%s: %s needs a value\n", self, x.c_str());
        return false;
      }
    }
    const std::string name = f->shrt;
    switch (f->what) {
      case act::none:
        break;
      case act::refuse:
        std::fprintf(stderr, "%s: %s is a flag of nvcc that the CPU runtime does not take: %s\n", self, x.c_str(),
                     f->host);
        return false;
      case act::to:
        out.push_back(f->host);
        break;
      case act::joined:
        out.push_back(f->host + v);
        break;
      case act::list:
        for (const std::string& p : split_value(v, false)) {
          if (name == "-include" || name == "-isystem") {
            out.push_back(name);
            out.push_back(p);
          } else {
            out.push_back(f->host + p);
          }
        }
        break;
      case act::own:
        if (name == "-MF" || name == "-MT" || name == "-o" || name == "-x") {
          out.push_back(name);
          out.push_back(v);
        } else if (name == "-dlink") {
          s.dlink = true;
        } else if (name == "-lib") {
          s.lib = true;
        } else if (name == "-odir") {
          s.odir = v;
        } else if (name == "-ccbin") {
          s.ccbin = host_compiler(v);
        } else if (name == "-arbin") {
          s.arbin = v;
        } else if (name == "-Xarchive") {
          for (const std::string& p : split_value(v, true)) s.ar_options.push_back(p);
        } else if (name == "-Xcompiler") {
          // The host compiler's flags, taken as they are.
          for (const std::string& p : split_value(v, true)) out.push_back(p);
        } else if (name == "-Xlinker") {
          for (const std::string& p : split_value(v, false)) {
            out.push_back("-Xlinker");
            out.push_back(p);
          }
        } else if (name == "-dryrun" || name == "-dry-run") {
          dry_run = true;
        } else if (name == "-v") {
          verbose = true;
        } else if (name == "-h") {
          s.help = true;
        } else if (name == "-V") {
          s.version = true;
        } else if (name == "-code-ls") {
          s.list_code = true;
        } else if (name == "-arch-ls") {
          s.list_arch = true;
        } else if (name == "-Werror") {
          werror(v, out);
        } else if (name == "-optf") {
          if (depth > 8) {
            std::fprintf(stderr, "%s: options files nested too deep at %s\n", self, v.c_str());
            return false;
          }
          for (const std::string& file : split_value(v, false)) {
            args words;
            if (!options_file(file, words) || !from_nvcc(words, out, s, depth + 1)) return false;
          }
        }
        break;
    }
  }
  return true;
}

// The host compiler must not lead back here: the driver marks its children
// with this variable, and a compiler that runs kylcu-c++ again stops.
const char* const child_marker = "KYLCU_CXX_RUNNING";

bool same_program(const std::string& cmd) {
  std::string path = cmd;
  if (cmd.find('/') == std::string::npos) {
    const char* p = std::getenv("PATH");
    std::stringstream dirs(p != nullptr ? p : "");
    path.clear();
    for (std::string d; std::getline(dirs, d, ':');) {
      const std::string c = (d.empty() ? "." : d) + "/" + cmd;
      if (::access(c.c_str(), X_OK) == 0) {
        path = c;
        break;
      }
    }
  }
  char a[4096], b[4096];
  return !path.empty() && ::realpath(path.c_str(), a) != nullptr && ::realpath("/proc/self/exe", b) != nullptr &&
         std::strcmp(a, b) == 0;
}

bool loops_back(const args& compiler) {
  if (std::getenv(child_marker) == nullptr && !same_program(compiler[0])) {
    ::setenv(child_marker, "1", 1);
    return false;
  }
  std::fprintf(stderr, "%s: the host compiler (KYLCU_CXX or -ccbin) runs kylcu-c++ again: name a C++ compiler such as g++\n",
               self);
  return true;
}

const char* const usage =
    "usage: kylcu-c++ [nvcc's or g++'s flags] files...   (.cu, .cpp, .c, .o, .a)\n"
    "  builds CUDA programs on kylculib3's CPU runtime; -ccbin or $KYLCU_CXX chooses the host compiler;\n"
    "  --dry-run prints the commands, -v or $KYLCU_VERBOSE=1 prints them as they run;\n"
    "  --racecheck builds under ThreadSanitizer with the library's racecheck build;\n"
    "  --initcheck checks reads of device memory never written, with the library's initcheck build.\n";

int driver(const args& given) {
  nvcc_state s;
  args a;
  if (!from_nvcc(given, a, s, 0)) return 1;
  if (s.help) {
    std::fputs(usage, stdout);
    return 0;
  }
  if (s.list_code || s.list_arch) {
    std::puts(s.list_code ? "sm_75" : "compute_75");  // the compute capability the runtime reports
    return 0;
  }
  layout l;
  if (!find_layout(l)) {
    std::fprintf(stderr, "%s: cannot find the kylculib3 headers beside the program or at %s\n", self,
                 KYLCU_BUILD_ROOT);
    return 1;
  }
  const char* env = std::getenv("KYLCU_CXX");
  const args compiler = !s.ccbin.empty() ? s.ccbin : args{env != nullptr && *env != '\0' ? env : KYLCU_CXX_COMPILER};
  if (loops_back(compiler)) return 1;
  if (s.version) {
    std::printf("kylcu-c++ (kylculib3): CUDA programs on the CPU runtime, as CUDA 13.0 (V13.0.88); host compiler %s\n",
                compiler[0].c_str());
    std::fflush(stdout);
    return run({compiler[0], "--version"});
  }
  flags f;
  args link;               // inputs and link flags, in order (.cu files marked)
  std::vector<bool> cu;    // per entry of link: a .cu file to compile first
  std::string out, lang;
  const char* mode = nullptr;  // -c, -S, -E or none (link)
  int inputs = 0;
  bool others = false;  // inputs that are not .cu files
  std::vector<std::pair<std::string, std::string>> plain;  // those, with their -x
  bool racecheck = false, initcheck = false, debug_info = false;
  for (size_t i = 0; i < a.size(); ++i) {
    const std::string& x = a[i];
    auto value = [&](std::string& v) {
      if (i + 1 >= a.size()) {
        std::fprintf(stderr, "%s: %s needs a value\n", self, x.c_str());
        return false;
      }
      v = a[++i];
      return true;
    };
    std::string v;
    if (x == "--racecheck") {
      racecheck = true;
      continue;
    }
    if (x == "--initcheck") {
      initcheck = true;
      continue;
    }
    debug_info = debug_info || starts_with(x, "-g");
    if (x == "-c" || x == "-S" || x == "-E") {
      mode = x == "-c" ? "-c" : x == "-S" ? "-S" : "-E";
      continue;
    }
    if (x == "-o") {
      if (!value(out)) return 1;
      continue;
    }
    if (starts_with(x, "-o") && x.size() > 2) {
      out = x.substr(2);
      continue;
    }
    if (x == "-x") {
      if (!value(lang)) return 1;
      if (lang == "none") lang.clear();
      continue;
    }
    if (starts_with(x, "-x") && x.size() > 2) {
      lang = x.substr(2);
      if (lang == "none") lang.clear();
      continue;
    }
    if (x == "-MD" || x == "-MMD" || x == "-MP" || x == "-M" || x == "-MM" || x == "-MG") {
      f.deps.push_back(x);
      f.has_md = f.has_md || x == "-MD" || x == "-MMD";
      continue;
    }
    if (x == "-MF" || x == "-MT" || x == "-MQ") {
      if (!value(v)) return 1;
      f.deps.push_back(x);
      f.deps.push_back(v);
      f.has_mf = f.has_mf || x == "-MF";
      f.has_mt = f.has_mt || x != "-MF";
      continue;
    }
    if ((starts_with(x, "-MF") || starts_with(x, "-MT") || starts_with(x, "-MQ")) && x.size() > 3) {
      f.deps.push_back(x);
      f.has_mf = f.has_mf || starts_with(x, "-MF");
      f.has_mt = f.has_mt || !starts_with(x, "-MF");
      continue;
    }
    if (pp_with_value(x)) {
      if (!value(v)) return 1;
      args& to = x == "-include" || x == "-imacros" ? f.includes : f.both;
      to.push_back(x);
      to.push_back(v);
      continue;
    }
    if (pp_joined(x)) {
      f.both.push_back(x);
      continue;
    }
    if (starts_with(x, "-std=")) {
      if (!standard_ok(x)) return 1;
      f.has_std = true;
    }
    if (x == "-Xlinker" || x == "-u" || x == "-T" || x == "-l" || x == "-L") {
      if (!value(v)) return 1;
      link.push_back(x);
      cu.push_back(false);
      link.push_back(v);
      cu.push_back(false);
      continue;
    }
    // The toolkit's runtime and driver libraries: the library stands in for them.
    if (x == "-lcudart" || x == "-lcudart_static" || x == "-lcudadevrt" || x == "-lcuda") continue;
    if (link_only(x)) {
      link.push_back(x);
      cu.push_back(false);
      continue;
    }
    if (x.size() > 1 && x[0] == '-') {
      if (x == "--param") {
        if (!value(v)) return 1;
        f.common.push_back(x);
        f.common.push_back(v);
        f.both.push_back(x);
        f.both.push_back(v);
        continue;
      }
      f.common.push_back(x);
      f.both.push_back(x);
      continue;
    }
    // An input.
    ++inputs;
    const bool is_cuda = lang == "cu" || lang == "cuda" || (lang.empty() && is_cu(x));
    others = others || !is_cuda;
    if (!is_cuda && !lang.empty()) {
      link.push_back("-x");
      cu.push_back(false);
      link.push_back(lang);
      cu.push_back(false);
    }
    link.push_back(x);
    cu.push_back(is_cuda);
    if (!is_cuda) plain.push_back({lang, x});
    if (!is_cuda && !lang.empty()) {
      link.push_back("-x");
      cu.push_back(false);
      link.push_back("none");
      cu.push_back(false);
    }
  }
  if (s.dlink) {
    // nvcc's device link puts the objects' GPU code in one more object; here
    // kernels are host code, in the objects already: the object the build
    // expects, empty.
    const std::string o = !out.empty() ? out : (s.odir.empty() ? "" : s.odir + "/") + "a_dlink.o";
    args cmd = compiler;
    for (const char* x : {"-x", "c++", "-c", "/dev/null", "-o"}) cmd.push_back(x);
    cmd.push_back(o);
    return run(cmd);
  }
  bool deps_only = false;  // -M, -MM: the dependency list, nothing compiled
  for (const std::string& d : f.deps) deps_only = deps_only || d == "-M" || d == "-MM";
  if (deps_only) mode = "-E";
  if (s.lib) mode = "-c";
  // The library beside the headers: the plain archive, or its racecheck
  // build, which a build or install with KYLCULIB3_RACECHECK=ON makes.
  if (racecheck && initcheck) {
    std::fprintf(stderr, "%s: --racecheck and --initcheck are two builds of the library: choose one\n", self);
    return 1;
  }
  const std::string lib = racecheck ? "kylculib3_racecheck" : initcheck ? "kylculib3_initcheck" : "kylculib3";
  if (mode == nullptr && inputs > 0 && !exists(l.libdir + "/lib" + lib + ".a")) {
    if (initcheck)
      std::fprintf(stderr,
                   "%s: --initcheck needs the library's initcheck build, %s/libkylculib3_initcheck.a: build and "
                   "install kylculib3 with -DKYLCULIB3_INITCHECK=ON\n",
                   self, l.libdir.c_str());
    else if (racecheck)
      std::fprintf(stderr,
                   "%s: --racecheck needs the library's racecheck build, %s/libkylculib3_racecheck.a: build and "
                   "install kylculib3 with -DKYLCULIB3_RACECHECK=ON\n",
                   self, l.libdir.c_str());
    else if (exists(l.libdir + "/libkylculib3_racecheck.a"))
      std::fprintf(stderr, "%s: the library in %s is its racecheck build: add --racecheck\n", self,
                   l.libdir.c_str());
    else if (exists(l.libdir + "/libkylculib3_initcheck.a"))
      std::fprintf(stderr, "%s: the library in %s is its initcheck build: add --initcheck\n", self,
                   l.libdir.c_str());
    else
      std::fprintf(stderr, "%s: cannot find %s/libkylculib3.a\n", self, l.libdir.c_str());
    return 1;
  }
  if (racecheck) {
    // Every step: the preprocessor too, for __SANITIZE_THREAD__.
    for (const char* x : {"-fsanitize=thread", "-fno-omit-frame-pointer"}) {
      f.both.push_back(x);
      f.common.push_back(x);
    }
  }
  if (initcheck) {
    // Each access a call the library's initcheck build answers (GCC's
    // kernel-address instrumentation in outline mode); lines for its reports,
    // and no tail calls, whose callers they would miss.
    for (const char* x : {"-DKYLCU_CPURT_INITCHECK", "-fsanitize=kernel-address",
                          "--param=asan-instrumentation-with-call-threshold=0", "--param=asan-stack=0",
                          "--param=asan-globals=0", "--param=asan-use-after-return=0",
                          "-fno-optimize-sibling-calls"}) {
      f.both.push_back(x);
      f.common.push_back(x);
    }
    if (!debug_info) {
      f.both.push_back("-g");
      f.common.push_back("-g");
    }
  }
  if (inputs == 0) {
    args cmd = compiler;
    cmd.insert(cmd.end(), f.both.begin(), f.both.end());
    cmd.insert(cmd.end(), f.includes.begin(), f.includes.end());
    return run(cmd);
  }
  if (s.lib) {
    // -lib: every input compiled, the objects (and the given ones) in the
    // archive -o names (a.a by default), with ar or -arbin.
    scratch tmp;
    args objs;
    for (size_t k = 0; k < link.size(); ++k) {
      if (!cu[k]) continue;
      objs.push_back(tmp.named(replace_extension(link[k], ".o")));
      if (const int rc = compile_cu(compiler, f, l, link[k], objs.back(), "-c", tmp)) return rc;
    }
    for (const auto& [x_lang, file] : plain) {
      if (ends_with(file, ".o") || ends_with(file, ".obj")) {
        objs.push_back(file);
        continue;
      }
      objs.push_back(tmp.named(replace_extension(file, ".o")));
      args cmd = compiler;
      cmd.push_back("-c");
      cmd.push_back("-I" + l.cuda_include);
      cmd.insert(cmd.end(), f.both.begin(), f.both.end());
      cmd.insert(cmd.end(), f.includes.begin(), f.includes.end());
      if (!f.has_std) cmd.push_back("-std=c++17");
      cmd.push_back("-DKYLCU_BACKEND_CPU");
      cmd.push_back("-I" + l.root);
      if (!x_lang.empty()) {
        cmd.push_back("-x");
        cmd.push_back(x_lang);
      }
      cmd.push_back(file);
      cmd.push_back("-o");
      cmd.push_back(objs.back());
      if (const int rc = run(cmd)) return rc;
    }
    args ar{s.arbin};
    ar.insert(ar.end(), s.ar_options.begin(), s.ar_options.end());
    ar.push_back("rcs");
    ar.push_back(!out.empty() ? out : (s.odir.empty() ? "" : s.odir + "/") + "a.a");
    ar.insert(ar.end(), objs.begin(), objs.end());
    return run(ar);
  }
  const bool single = mode != nullptr && !out.empty();
  if (single && inputs > 1 && !deps_only) {
    std::fprintf(stderr, "%s: cannot specify -o with -c, -S or -E with multiple files\n", self);
    return 1;
  }
  scratch tmp;
  // The .cu files first.
  args rest;
  for (size_t k = 0; k < link.size(); ++k) {
    if (!cu[k]) {
      rest.push_back(link[k]);
      continue;
    }
    const std::string& src = link[k];
    std::string obj;
    if (mode == nullptr) {
      obj = tmp.file(replace_extension(src, ".o"));
    } else if (!out.empty()) {
      obj = out;
    } else if (std::string(mode) != "-E") {
      obj = (s.odir.empty() ? "" : s.odir + "/") + replace_extension(src, std::string(mode) == "-c" ? ".o" : ".s");
    }
    const char* step = mode == nullptr ? "-c" : deps_only ? "-M" : mode;
    flags fs = f;
    if (deps_only && !s.odir.empty() && !f.has_mt) {
      // -odir names the rule's object, as nvcc's -M gives it.
      fs.deps.push_back("-MT");
      fs.deps.push_back(s.odir + "/" + replace_extension(src, ".o"));
    }
    if (const int rc = compile_cu(compiler, fs, l, src, obj, step, tmp)) return rc;
    if (mode == nullptr) {
      rest.push_back("-x");
      rest.push_back("none");
      rest.push_back(obj);
    }
  }
  if (mode != nullptr && !others) return 0;
  // The other inputs (and, when linking, everything) with the library's
  // paths and backend.
  args cmd = compiler;
  if (mode != nullptr) cmd.push_back(mode);
  cmd.push_back("-I" + l.cuda_include);
  cmd.insert(cmd.end(), f.both.begin(), f.both.end());
  cmd.insert(cmd.end(), f.includes.begin(), f.includes.end());
  cmd.insert(cmd.end(), f.deps.begin(), f.deps.end());
  if (!f.has_std) cmd.push_back("-std=c++17");
  cmd.push_back("-DKYLCU_BACKEND_CPU");
  cmd.push_back("-I" + l.root);
  cmd.insert(cmd.end(), rest.begin(), rest.end());
  if (mode == nullptr) {
    cmd.push_back("-L" + l.libdir);
    cmd.push_back("-l" + lib);
    cmd.push_back("-pthread");
    if (initcheck) cmd.push_back("-Wl,--wrap=memcpy,--wrap=memmove,--wrap=memset");
  }
  if (!out.empty()) {
    cmd.push_back("-o");
    cmd.push_back(out);
  }
  return run(cmd);
}

// CMake's launcher: <compiler...> <args> -o <obj> -c <src>. A .cu source
// takes the three steps; anything else runs as it is.
int launcher(const args& a) {
  size_t first = 0;
  while (first < a.size() && !a[first].empty() && a[first][0] != '-') ++first;
  std::string src, obj;
  for (size_t i = first; i + 1 < a.size(); ++i) {
    if (a[i] == "-c") src = a[i + 1];
    if (a[i] == "-o") obj = a[i + 1];
  }
  if (first == 0 || !is_cu(src) || obj.empty()) {
    if (a.empty()) {
      std::fprintf(stderr, "%s: --launcher needs a compiler command\n", self);
      return 1;
    }
    std::vector<char*> argv;
    for (const std::string& x : a) argv.push_back(const_cast<char*>(x.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    std::fprintf(stderr, "%s: cannot run %s: %s\n", self, a[0].c_str(), std::strerror(errno));
    return 127;
  }
  layout l;
  if (!find_layout(l)) {
    std::fprintf(stderr, "%s: cannot find the kylculib3 headers beside the program or at %s\n", self,
                 KYLCU_BUILD_ROOT);
    return 1;
  }
  const args compiler(a.begin(), a.begin() + long(first));
  if (loops_back(compiler)) return 1;
  flags f;
  for (size_t i = first; i < a.size(); ++i) {
    const std::string& x = a[i];
    if ((x == "-c" || x == "-o" || x == "-x") && i + 1 < a.size()) {
      ++i;
      continue;
    }
    if (x == "-MD" || x == "-MMD" || x == "-MP") {
      f.deps.push_back(x);
      f.has_md = f.has_md || x != "-MP";
      continue;
    }
    if ((x == "-MF" || x == "-MT" || x == "-MQ") && i + 1 < a.size()) {
      f.deps.push_back(x);
      f.deps.push_back(a[++i]);
      f.has_mf = f.has_mf || x == "-MF";
      f.has_mt = f.has_mt || x != "-MF";
      continue;
    }
    if (pp_with_value(x) && i + 1 < a.size()) {
      args& to = x == "-include" || x == "-imacros" ? f.includes : f.both;
      to.push_back(x);
      to.push_back(a[++i]);
      continue;
    }
    if (pp_joined(x)) {
      f.both.push_back(x);
      continue;
    }
    if (starts_with(x, "-std=")) {
      if (!standard_ok(x)) return 1;
      f.has_std = true;
    }
    f.common.push_back(x);
    f.both.push_back(x);
  }
  scratch tmp;
  return compile_cu(compiler, f, l, src, obj, "-c", tmp);
}

}  // namespace

// The first argument alone picks the mode. --translate or --launcher further along is treated as
// an ordinary argument of the driver.
int main(int argc, char** argv) {
  const args a(argv + 1, argv + argc);
  if (!a.empty() && a[0] == "--translate") {
    // "-" makes translate_file write to standard output when no -o is given.
    std::string in, out = "-";
    for (size_t i = 1; i < a.size(); ++i) {
      if (a[i] == "-o" && i + 1 < a.size()) {
        out = a[++i];
      } else if (in.empty()) {
        in = a[i];
      } else {
        std::fprintf(stderr, "%s: --translate takes one input\n", self);
        return 1;
      }
    }
    if (in.empty()) {
      std::fprintf(stderr, "usage: %s --translate in.ii [-o out.ii]\n", self);
      return 1;
    }
    return translate_file(in, out);
  }
  if (!a.empty() && a[0] == "--launcher") return launcher(args(a.begin() + 1, a.end()));
  return driver(a);
}
