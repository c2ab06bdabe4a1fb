// kylcu-c++: builds CUDA programs written for nvcc on the CPU runtime.
//   kylcu-c++ [g++ flags and files]          .cu files preprocessed, translated
//                                            and compiled; links the library
//   kylcu-c++ --launcher <compiler> <args>   CMake's compiler launcher
//   kylcu-c++ --translate in.ii [-o out.ii]  the translation step alone
//   kylcu-c++ --racecheck [flags and files]  the same under ThreadSanitizer,
//                                            linking the library's racecheck
//                                            build (libkylculib3_racecheck.a)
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

const char* const self = "kylcu-c++";

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool ends_with(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

std::string dir_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Where the library is: its include root, the CUDA-named headers and the
// folder of its archive.
struct layout {
  std::string root, cuda_include, libdir;
};

bool find_layout(layout& l) {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    buf[n] = '\0';
    // Installed: <prefix>/<bindir>/kylcu-c++.
    std::string prefix = dir_of(buf);
    for (const char* p = KYLCU_INSTALL_BINDIR; *p != '\0'; ++p)
      if (*p == '/') prefix = dir_of(prefix);
    prefix = dir_of(prefix);
    const std::string root = prefix + "/" KYLCU_INSTALL_INCLUDEDIR "/kylculib3";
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
int run(const args& cmd, const char* stdout_to = nullptr) {
  if (std::getenv("KYLCU_VERBOSE") != nullptr) {
    std::string line;
    for (const std::string& a : cmd) line += (line.empty() ? "" : " ") + a;
    std::fprintf(stderr, "%s\n", line.c_str());
  }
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

bool read_file(const std::string& path, std::string& text) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream s;
  s << f.rdbuf();
  text = s.str();
  return true;
}

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
  return bool(f.flush());
}

// Translates in into out ("-" for standard output); 0 on success.
int translate_file(const std::string& in, const std::string& out,
                   kylcu_translate::side sd = kylcu_translate::side::whole) {
  std::string text, result, errors;
  if (!read_file(in, text)) {
    std::fprintf(stderr, "%s: cannot read %s\n", self, in.c_str());
    return 1;
  }
  if (!kylcu_translate::translate(text, result, errors, sd)) {
    std::fputs(errors.c_str(), stderr);
    return 1;
  }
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
  scratch() {
    const char* t = std::getenv("TMPDIR");
    std::string pattern = std::string(t != nullptr && *t != '\0' ? t : "/tmp") + "/kylcu-c++.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) != nullptr) dir_ = buf.data();
  }
  ~scratch() {
    for (const std::string& f : files_) ::unlink(f.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  scratch(const scratch&) = delete;
  scratch& operator=(const scratch&) = delete;

  bool ok() const { return !dir_.empty(); }
  std::string file(const std::string& name) {
    files_.push_back(dir_ + "/" + std::to_string(files_.size()) + "-" + name);
    return files_.back();
  }

 private:
  std::string dir_;
  std::vector<std::string> files_;
};

std::string base_name(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string replace_extension(const std::string& path, const char* ext) {
  const std::string base = base_name(path);
  const size_t dot = base.find_last_of('.');
  return (dot == std::string::npos ? base : base.substr(0, dot)) + ext;
}

// -std=c++14 and older: refused. Returns false with a message.
bool standard_ok(const std::string& flag) {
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
  bool has_std = false;
  bool has_mt = false, has_mf = false, has_md = false;
};

// Flags of the preprocessor that take a value.
bool pp_with_value(const std::string& a) {
  static const char* const f[] = {"-D", "-U", "-I", "-include", "-imacros", "-isystem", "-iquote", "-idirafter",
                                  "-iprefix", "-iwithprefix", "-iwithprefixbefore"};
  for (const char* x : f)
    if (a == x) return true;
  return false;
}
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
  common.push_back(src);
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
  if (const int rc = toolkit_headers(ii, l)) return rc;
  if (std::string(mode) == "-E") return translate_file(ii, out.empty() ? "-" : out);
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
    split = !read_file(ii, a) || !read_file(ii_device, b) || a != b;
  }
  if (!split) {
    if (const int rc = translate_file(ii, tr)) return rc;
    return compile(tr, out);
  }
  const std::string tr_device = tmp.file(replace_extension(src, ".device.tr.ii"));
  const std::string host_o = tmp.file(replace_extension(src, ".host.o"));
  const std::string device_o = tmp.file(replace_extension(src, ".device.o"));
  if (const int rc = translate_file(ii, tr, kylcu_translate::side::host)) return rc;
  if (const int rc = compile(tr, host_o, true)) return rc;
  if (const int rc = translate_file(ii_device, tr_device, kylcu_translate::side::device)) return rc;
  if (const int rc = compile(tr_device, device_o, true)) return rc;
  return link_sides(compiler, host_o, device_o, out, tmp);
}

bool is_cu(const std::string& file) { return ends_with(file, ".cu"); }

// nvcc's flags that makefiles carry and that mean nothing here.
bool nvcc_ignored(const args& a, size_t& i) {
  const std::string& x = a[i];
  if (starts_with(x, "-arch=") || starts_with(x, "--gpu-architecture=") || starts_with(x, "-code=") ||
      starts_with(x, "--gpu-code=") || starts_with(x, "-gencode=") || starts_with(x, "--generate-code=") ||
      starts_with(x, "-rdc=") || starts_with(x, "--relocatable-device-code=") || x == "-lineinfo" ||
      x == "--generate-line-info" || x == "--expt-relaxed-constexpr" || x == "-expt-relaxed-constexpr" ||
      x == "--expt-extended-lambda" || x == "-expt-extended-lambda" || x == "--extended-lambda" ||
      x == "-extended-lambda" ||
      // The device code generator's choices: kernels here are host code,
      // whose math stays exact (a program's tolerances then hold all the more).
      x == "-use_fast_math" || x == "--use_fast_math" || starts_with(x, "-maxrregcount=") ||
      starts_with(x, "--maxrregcount=") || starts_with(x, "-ftz=") || starts_with(x, "-prec-div=") ||
      starts_with(x, "-prec-sqrt=") || starts_with(x, "-fmad=") || starts_with(x, "--ftz=") ||
      starts_with(x, "--prec-div=") || starts_with(x, "--prec-sqrt=") || starts_with(x, "--fmad=") ||
      starts_with(x, "-Xptxas=") || starts_with(x, "--ptxas-options="))
    return true;
  if ((x == "-arch" || x == "-gencode" || x == "--generate-code" || x == "-code" || x == "-Xptxas" ||
       x == "--ptxas-options" || x == "-maxrregcount" || x == "--maxrregcount") &&
      i + 1 < a.size()) {
    ++i;
    return true;
  }
  return false;
}

// nvcc's other flags: refused by name, so that a build never silently
// loses what it asked for.
bool nvcc_only(const std::string& x) {
  static const char* const names[] = {"-ccbin", "--compiler-bindir", "-Xnvlink", "--nvlink-options",
                                      "-G", "--device-debug", "-dc", "--device-c", "-dlink",
                                      "--device-link", "-dw", "-cubin", "-ptx", "-fatbin", "-keep", "--keep",
                                      "-res-usage", "--resource-usage", "-cudart", "--cudart", "-dlto", "-dopt",
                                      "-Xcudafe", "-Xarchive", "-lib", "-cuda", "-ftz", "-prec-div", "-prec-sqrt",
                                      "-fmad", "-default-stream", "--default-stream", "-Werror=cross-execution-space-call"};
  std::string name = x.substr(0, x.find('='));
  for (const char* n : names)
    if (name == n) return true;
  if (starts_with(x, "--")) {
    static const char* const gcc[] = {"--param", "--sysroot", "--coverage", "--version", "--help", "--verbose"};
    for (const char* g : gcc)
      if (name == g) return false;
    return true;
  }
  return false;
}

bool link_only(const std::string& x) {
  return (starts_with(x, "-l") && x.size() > 2) || (starts_with(x, "-L") && x.size() > 2) || starts_with(x, "-Wl,") ||
         x == "-shared" || starts_with(x, "-static") || x == "-rdynamic" || x == "-s" || x == "-nostdlib" ||
         x == "-nodefaultlibs" || x == "-pie" || x == "-no-pie";
}

// -Xcompiler X (nvcc's way to pass X, comma-separated, to the host
// compiler): X in its place.
bool expand_xcompiler(const args& in, args& out) {
  for (size_t i = 0; i < in.size(); ++i) {
    const std::string& x = in[i];
    std::string v;
    if (x == "-Xcompiler" || x == "--compiler-options") {
      if (i + 1 >= in.size()) {
        std::fprintf(stderr, "%s: %s needs a value\n", self, x.c_str());
        return false;
      }
      v = in[++i];
    } else if (starts_with(x, "-Xcompiler=") || starts_with(x, "--compiler-options=")) {
      v = x.substr(x.find('=') + 1);
    } else {
      out.push_back(x);
      continue;
    }
    std::stringstream ss(v);
    for (std::string part; std::getline(ss, part, ',');)
      if (!part.empty()) out.push_back(part);
  }
  return true;
}

int driver(const args& given) {
  args a;
  if (!expand_xcompiler(given, a)) return 1;
  layout l;
  if (!find_layout(l)) {
    std::fprintf(stderr, "%s: cannot find the kylculib3 headers beside the program or at %s\n", self,
                 KYLCU_BUILD_ROOT);
    return 1;
  }
  const char* env = std::getenv("KYLCU_CXX");
  const args compiler{env != nullptr && *env != '\0' ? env : KYLCU_CXX_COMPILER};
  flags f;
  args link;               // inputs and link flags, in order (.cu files marked)
  std::vector<bool> cu;    // per entry of link: a .cu file to compile first
  std::string out, lang;
  const char* mode = nullptr;  // -c, -S, -E or none (link)
  int inputs = 0;
  bool others = false;  // inputs that are not .cu files
  bool racecheck = false;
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
    if (nvcc_ignored(a, i)) continue;
    if (nvcc_only(x)) {
      std::fprintf(stderr, "%s: %s is a flag of nvcc that the CPU runtime does not take\n", self, x.c_str());
      return 1;
    }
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
      f.both.push_back(x);
      f.both.push_back(v);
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
    if (!is_cuda && !lang.empty()) {
      link.push_back("-x");
      cu.push_back(false);
      link.push_back("none");
      cu.push_back(false);
    }
  }
  // The library beside the headers: the plain archive, or its racecheck
  // build, which a build or install with KYLCULIB3_RACECHECK=ON makes.
  const std::string lib = racecheck ? "kylculib3_racecheck" : "kylculib3";
  if (mode == nullptr && inputs > 0 && !exists(l.libdir + "/lib" + lib + ".a")) {
    if (racecheck)
      std::fprintf(stderr,
                   "%s: --racecheck needs the library's racecheck build, %s/libkylculib3_racecheck.a: build and "
                   "install kylculib3 with -DKYLCULIB3_RACECHECK=ON\n",
                   self, l.libdir.c_str());
    else if (exists(l.libdir + "/libkylculib3_racecheck.a"))
      std::fprintf(stderr, "%s: the library in %s is its racecheck build: add --racecheck\n", self,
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
  if (inputs == 0) {
    args cmd = compiler;
    cmd.insert(cmd.end(), f.both.begin(), f.both.end());
    return run(cmd);
  }
  const bool single = mode != nullptr && !out.empty();
  if (single && inputs > 1) {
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
      obj = replace_extension(src, std::string(mode) == "-c" ? ".o" : ".s");
    }
    if (const int rc = compile_cu(compiler, f, l, src, obj, mode == nullptr ? "-c" : mode, tmp)) return rc;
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
  cmd.insert(cmd.end(), f.deps.begin(), f.deps.end());
  if (!f.has_std) cmd.push_back("-std=c++17");
  cmd.push_back("-DKYLCU_BACKEND_CPU");
  cmd.push_back("-I" + l.root);
  cmd.insert(cmd.end(), rest.begin(), rest.end());
  if (mode == nullptr) {
    cmd.push_back("-L" + l.libdir);
    cmd.push_back("-l" + lib);
    cmd.push_back("-pthread");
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
      f.both.push_back(x);
      f.both.push_back(a[++i]);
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

int main(int argc, char** argv) {
  const args a(argv + 1, argv + argc);
  if (!a.empty() && a[0] == "--translate") {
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
