// The translation step: lexes the preprocessed text into tokens (line
// markers give each its file and line), finds the constructs of nvcc's
// dialect and rewrites them through a list of edits on the original text.
#include "cpurt/translate/kylcu_translate.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kylcu_translate {
namespace {

enum class kind { ident, number, literal, punct };

struct token {
  kind k;
  size_t begin, end;  // offsets in the input
  int line;           // in the user's file
  int file;           // index into the file names
  bool system;        // in a file entered as a system header (line-marker flag 3)
};

struct edit {
  size_t begin, end;
  std::string text;
};

bool ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$'; }
bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

size_t count_newlines(const std::string& s, size_t b, size_t e) {
  return size_t(std::count(s.begin() + long(b), s.begin() + long(e), '\n'));
}

const std::set<std::string>& keywords() {
  static const std::set<std::string> k = {
      "alignas",   "alignof",   "asm",          "auto",        "bool",      "break",        "case",
      "catch",     "char",      "char8_t",      "char16_t",    "char32_t",  "class",        "const",
      "consteval", "constexpr", "constinit",    "const_cast",  "continue",  "decltype",     "default",
      "delete",    "do",        "double",       "dynamic_cast", "else",     "enum",         "explicit",
      "export",    "extern",    "false",        "float",       "for",       "friend",       "goto",
      "if",        "inline",    "int",          "long",        "mutable",   "namespace",    "new",
      "noexcept",  "nullptr",   "operator",     "private",     "protected", "public",       "register",
      "reinterpret_cast",       "return",       "short",       "signed",    "sizeof",       "static",
      "static_assert",          "static_cast",  "struct",      "switch",    "template",     "this",
      "thread_local",           "throw",        "true",        "try",       "typedef",      "typeid",
      "typename",  "union",     "unsigned",     "using",       "virtual",   "void",         "volatile",
      "wchar_t",   "while",     "__restrict",   "__restrict__", "__extension__", "__inline", "__inline__",
      "__attribute__", "__int128", "__volatile__", "__const"};
  return k;
}

class translator {
 public:
  translator(const std::string& in, side sd) : s_(in), side_(sd) {}

  bool run(std::string& out, std::string& errors) {
    lex();
    match_brackets();
    mark_scopes();
    mark_attributes();
    collect_kernels();
    kernels();
    host_keywords();
    device_functions();
    device_variables();
    shared();
    noinline();
    asserts();
    casts();
    using_declarations();
    launches();
    // The host side leaves what only device code used unused, on purpose.
    if (side_ == side::host)
      edits_.push_back({0, 0,
                        "#pragma GCC diagnostic ignored \"-Wunused-function\"\n"
                        "#pragma GCC diagnostic ignored \"-Wunused-variable\"\n"});
    if (errors_.empty()) apply(out);
    errors = errors_;
    return errors_.empty();
  }

 private:
  const std::string& s_;
  const side side_;
  std::vector<edit> dropped_;  // host side: device code's bodies left out, with what lay in them
  std::set<int> device_only_;  // __device__ tokens of device-only functions (their own rewrite)
  std::set<int> ptx_checked_;  // bodies searched for inline assembly
  std::vector<std::pair<int, int>> device_bodies_;  // kernels' and device functions' bodies
  std::set<std::string> binders_;      // the kernels' declarations given a binder
  std::set<std::string> bound_names_;  // kernel names with a binder: launched through it
  std::set<std::string> bound_paths_;  // the same with their namespaces: "a::b::k"
  std::map<std::string, size_t> bound_at_;  // where each name's first binder stands
  std::vector<token> t_;
  std::vector<std::string> files_;
  std::vector<char> system_;  // per file: entered as a system header
  std::vector<int> match_;  // index of the matching bracket, -1 when none
  std::vector<char> ns_;    // 1: at namespace scope, outside any parentheses
  std::vector<char> attr_;  // 1: inside __attribute__((...))
  std::vector<edit> edits_;
  // Where line markers put the user's lines: the input line that starts at
  // `at` is `line` of `file`.
  struct anchor {
    size_t at;
    int line;
    int file;
    bool system;
  };
  std::vector<anchor> anchors_;
  std::string errors_;
  int entries_ = 0;
  bool shared_on_heap_ = false;  // built under AddressSanitizer: the runtime's pragma says so
  bool cdp1_ = false;            // CUDA_FORCE_CDP1_IF_SUPPORTED: the runtime's pragma says so
  std::set<int> sync_checked_;   // device bodies checked for cudaDeviceSynchronize

  struct kernel_info {
    bool templ = false;
    bool plain = false;                // a non-template declaration was seen
    std::set<std::string> signatures;  // parameter types of the non-template ones
  };
  std::map<std::string, kernel_info> kernels_;

  // ---- tokens

  std::string text(int i) const { return s_.substr(t_[i].begin, t_[i].end - t_[i].begin); }
  bool is(int i, const char* x) const {
    if (i < 0 || i >= int(t_.size())) return false;
    const size_t n = std::strlen(x);
    return t_[i].end - t_[i].begin == n && s_.compare(t_[i].begin, n, x) == 0;
  }
  bool ident(int i) const { return i >= 0 && i < int(t_.size()) && t_[i].k == kind::ident; }
  bool keyword(int i) const { return ident(i) && keywords().count(text(i)) != 0; }
  int size() const { return int(t_.size()); }

  void error(int i, const std::string& what) {
    std::string where = "<input>:1";
    if (!t_.empty()) {
      const token& k = t_[std::min(i, size() - 1)];
      where = (k.file >= 0 ? files_[k.file] : std::string("<input>")) + ":" + std::to_string(k.line);
    }
    errors_ += where + ": error: " + what + "\n";
  }

  // Line markers: `# N "file" flags` (or `#line N "file"`): the next line is N.
  void directive(size_t b, size_t e, int& line, int& file, bool& system) {
    size_t p = b + 1;
    auto skip = [&] {
      while (p < e && (s_[p] == ' ' || s_[p] == '\t')) ++p;
    };
    skip();
    if (s_.compare(p, 4, "line") == 0 && p + 4 < e && !ident_char(s_[p + 4])) {
      p += 4;
      skip();
    }
    if (p < e && digit(s_[p])) {
      long n = 0;
      while (p < e && digit(s_[p])) n = n * 10 + (s_[p++] - '0');
      skip();
      if (p < e && s_[p] == '"') {
        std::string name;
        for (++p; p < e && s_[p] != '"'; ++p) {
          if (s_[p] == '\\' && p + 1 < e) ++p;
          name += s_[p];
        }
        ++p;
        bool sys = false, moved = false;
        while (p < e) {
          skip();
          const bool one = p < e && (p + 1 >= e || !digit(s_[p + 1]));
          if (one && s_[p] == '3') sys = true;
          if (one && (s_[p] == '1' || s_[p] == '2')) moved = true;
          while (p < e && s_[p] != ' ' && s_[p] != '\t') ++p;
        }
        auto it = std::find(files_.begin(), files_.end(), name);
        file = int(it - files_.begin());
        if (it == files_.end()) {
          files_.push_back(name);
          system_.push_back(sys);
        } else if (moved) {
          system_[file] = sys;
        }
        // GCC marks the expansion of a system header's macro (assert) in
        // the user's file with flag 3 too: a file is a system header by
        // how it was entered.
        system = system_[file] != 0;
      }
      line = int(n) - 1;  // the newline that ends the marker brings it to n
      if (e < s_.size()) anchors_.push_back({e + 1, int(n), file, system});
      return;
    }
    if (s_.compare(p, 6, "pragma") == 0) {
      p += 6;
      skip();
      size_t w = p;
      while (w < e && ident_char(s_[w])) ++w;
      const std::string word = s_.substr(p, w - p);
      // nvcc's pragmas, on which GCC warns: an empty line each.
      if (word == "unroll" || word.rfind("nv_diag_", 0) == 0 || word.rfind("diag_", 0) == 0)
        edits_.push_back({b, e, ""});
      // The runtime's header, under AddressSanitizer.
      if (word == "kylcu_cpurt") {
        p = w;
        skip();
        size_t v = p;
        while (v < e && ident_char(s_[v])) ++v;
        if (s_.compare(p, v - p, "shared_on_heap") == 0) shared_on_heap_ = true;
        if (s_.compare(p, v - p, "cdp1") == 0) cdp1_ = true;
        edits_.push_back({b, e, ""});
      }
    }
  }

  void lex() {
    int line = 1, file = -1;
    bool system = false;
    bool line_start = true;
    const size_t n = s_.size();
    size_t p = 0;
    auto push = [&](kind k, size_t b, size_t e) { t_.push_back({k, b, e, line, file, system}); };
    while (p < n) {
      const char c = s_[p];
      if (c == '\n') {
        ++line;
        line_start = true;
        ++p;
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
        ++p;
        continue;
      }
      if (c == '#' && line_start) {
        size_t e = s_.find('\n', p);
        if (e == std::string::npos) e = n;
        directive(p, e, line, file, system);
        p = e;
        continue;
      }
      line_start = false;
      if (c == '/' && p + 1 < n && s_[p + 1] == '/') {
        while (p < n && s_[p] != '\n') ++p;
        continue;
      }
      if (c == '/' && p + 1 < n && s_[p + 1] == '*') {
        size_t e = s_.find("*/", p + 2);
        e = e == std::string::npos ? n : e + 2;
        line += int(count_newlines(s_, p, e));
        p = e;
        continue;
      }
      if (ident_start(c)) {
        size_t e = p;
        while (e < n && ident_char(s_[e])) ++e;
        const std::string w = s_.substr(p, e - p);
        if (e < n && s_[e] == '"' && (w == "R" || w == "u8R" || w == "uR" || w == "UR" || w == "LR")) {
          const size_t open = s_.find('(', e);
          if (open == std::string::npos) {
            push(kind::literal, p, n);
            p = n;
            continue;
          }
          const std::string close = ")" + s_.substr(e + 1, open - e - 1) + "\"";
          size_t end = s_.find(close, open);
          end = end == std::string::npos ? n : end + close.size();
          push(kind::literal, p, end);
          line += int(count_newlines(s_, p, end));
          p = end;
          continue;
        }
        if (e < n && (s_[e] == '"' || s_[e] == '\'') && (w == "u8" || w == "u" || w == "U" || w == "L")) {
          p = quoted(p, e, line, file, system);
          continue;
        }
        push(kind::ident, p, e);
        p = e;
        continue;
      }
      if (digit(c) || (c == '.' && p + 1 < n && digit(s_[p + 1]))) {
        size_t e = p + 1;
        while (e < n) {
          const char d = s_[e];
          if ((d == '+' || d == '-') && (s_[e - 1] == 'e' || s_[e - 1] == 'E' || s_[e - 1] == 'p' || s_[e - 1] == 'P')) {
            ++e;
          } else if (ident_char(d) || d == '.') {
            ++e;
          } else if (d == '\'' && e + 1 < n && ident_char(s_[e + 1])) {
            e += 2;
          } else {
            break;
          }
        }
        push(kind::number, p, e);
        p = e;
        continue;
      }
      if (c == '"' || c == '\'') {
        p = quoted(p, p, line, file, system);
        continue;
      }
      static const char* const ops[] = {"<<=", ">>=", "...", "->*", "::", "->", "<<", ">>", "<=", ">=", "==",
                                        "!=",  "&&",  "||",  "++",  "--", "+=", "-=", "*=", "/=", "%=", "&=",
                                        "|=",  "^=",  ".*",  "##"};
      size_t len = 1;
      for (const char* op : ops) {
        const size_t l = std::strlen(op);
        if (s_.compare(p, l, op) == 0) {
          len = l;
          break;
        }
      }
      push(kind::punct, p, p + len);
      p += len;
    }
  }

  // A string or character literal whose quote is at q (its prefix from b).
  size_t quoted(size_t b, size_t q, int& line, int file, bool system) {
    const char quote = s_[q];
    size_t e = q + 1;
    while (e < s_.size() && s_[e] != quote && s_[e] != '\n') {
      if (s_[e] == '\\') ++e;
      ++e;
    }
    if (e < s_.size() && s_[e] == quote) ++e;
    t_.push_back({kind::literal, b, e, line, file, system});
    line += int(count_newlines(s_, b, e));
    return e;
  }

  void match_brackets() {
    match_.assign(t_.size(), -1);
    std::vector<int> stack;
    for (int i = 0; i < size(); ++i) {
      if (is(i, "(") || is(i, "[") || is(i, "{")) {
        stack.push_back(i);
      } else if (is(i, ")") || is(i, "]") || is(i, "}")) {
        const char open = text(i)[0] == ')' ? '(' : text(i)[0] == ']' ? '[' : '{';
        // An unbalanced file is the compiler's to report; match what pairs.
        if (!stack.empty() && text(stack.back())[0] == open) {
          match_[i] = stack.back();
          match_[stack.back()] = i;
          stack.pop_back();
        }
      }
    }
  }

  // Skips an attribute group that starts at i (__attribute__((...)),
  // __declspec(...), alignas(...), [[...]]); returns the index after it, or
  // i when none starts there.
  int skip_attribute(int i) const {
    if ((is(i, "__attribute__") || is(i, "__declspec") || is(i, "alignas") || is(i, "__attribute")) &&
        is(i + 1, "(") && match_[i + 1] > 0)
      return match_[i + 1] + 1;
    if (is(i, "[") && is(i + 1, "[") && match_[i] > 0) return match_[i] + 1;
    return i;
  }

  // True when the brace at i opens a namespace or an extern "C" block.
  bool namespace_brace(int i) const {
    int j = i - 1;
    if (j >= 1 && t_[j].k == kind::literal && is(j - 1, "extern")) return true;
    while (j >= 0) {
      if (is(j, "]") && match_[j] >= 0) {
        j = match_[j] - 1;
      } else if (is(j, ")") && match_[j] > 0 && (is(match_[j] - 1, "__attribute__") || is(match_[j] - 1, "alignas"))) {
        j = match_[j] - 2;
      } else if (is(j, "namespace")) {
        return true;
      } else if (is(j, "::") || (ident(j) && !keyword(j)) || is(j, "inline")) {
        --j;
      } else {
        return false;
      }
    }
    return false;
  }

  void mark_scopes() {
    ns_.assign(t_.size(), 0);
    std::vector<char> stack;  // 1 for a namespace brace
    int outer = 0;            // enclosing brackets that are not namespace braces
    for (int i = 0; i < size(); ++i) {
      if (is(i, "{") || is(i, "(") || is(i, "[")) {
        const char nsb = is(i, "{") && namespace_brace(i);
        ns_[i] = outer == 0;
        stack.push_back(nsb);
        if (!nsb) ++outer;
        continue;
      }
      if ((is(i, "}") || is(i, ")") || is(i, "]")) && !stack.empty()) {
        if (!stack.back()) --outer;
        stack.pop_back();
      }
      ns_[i] = outer == 0;
    }
  }

  void mark_attributes() {
    attr_.assign(t_.size(), 0);
    for (int i = 0; i < size(); ++i) {
      if ((is(i, "__attribute__") || is(i, "__attribute")) && is(i + 1, "(") && match_[i + 1] > 0)
        for (int j = i + 1; j <= match_[i + 1]; ++j) attr_[j] = 1;
    }
  }

  // The first token of the declaration or statement that holds i.
  int decl_start(int i) const {
    int j = i - 1;
    while (j >= 0) {
      if ((is(j, ")") || is(j, "]")) && match_[j] >= 0) {
        j = match_[j] - 1;
        continue;
      }
      if (is(j, ";") || is(j, "{") || is(j, "}") || is(j, "(") || is(j, "[") || is(j, ":")) break;
      --j;
    }
    return j + 1;
  }

  // The `;` that ends the declaration holding i (-1 when none).
  int decl_end(int i) const {
    for (int j = i; j < size(); ++j) {
      if ((is(j, "(") || is(j, "[") || is(j, "{")) && match_[j] > 0) {
        j = match_[j];
        continue;
      }
      if (is(j, ";")) return j;
      if (is(j, ")") || is(j, "]") || is(j, "}")) return -1;
    }
    return -1;
  }

  bool has(int b, int e, const char* word) const {
    for (int j = b; j < e; ++j)
      if (is(j, word)) return true;
    return false;
  }

  // Text of tokens [b, e] with whitespace between tokens made one space.
  std::string joined(int b, int e) const {
    std::string r;
    for (int j = b; j <= e; ++j) {
      if (j > b && t_[j].begin > t_[j - 1].end) r += ' ';
      r += text(j);
    }
    return r;
  }

  std::string newlines(size_t b, size_t e) const { return std::string(count_newlines(s_, b, e), '\n'); }

  // ---- kernels

  struct kernel_decl {
    int name_begin = -1, name_end = -1;  // the declarator's (qualified) name
    int params = -1;                     // its `(`
    int body = -1;                       // the `{` of a definition
    bool templ = false;
  };

  kernel_decl kernel_at(int g) const {
    kernel_decl d;
    int j = g + 1;
    while (j < size()) {
      const int k = skip_attribute(j);
      if (k != j) {
        j = k;
        continue;
      }
      if (is(j, "(")) break;
      if (is(j, ";") || is(j, "{") || is(j, "}") || is(j, "=")) return d;
      ++j;
    }
    if (j >= size() || match_[j] < 0) return d;
    d.params = j;
    int n = j - 1;
    if (is(n, ">") || is(n, ">>")) {  // an explicit specialization: k<int>(...)
      int depth = 0;
      for (; n > g; --n) {
        depth += is(n, ">") ? 1 : is(n, ">>") ? 2 : is(n, "<") ? -1 : 0;
        if (depth == 0) break;
      }
      --n;
    }
    if (!ident(n) || keyword(n)) return d;
    d.name_end = n;
    d.name_begin = n;
    while (is(d.name_begin - 1, "::") && ident(d.name_begin - 2)) d.name_begin -= 2;
    const int start = decl_start(g);
    d.templ = has(start, g, "template") || d.name_end != j - 1;
    for (int k = match_[j] + 1; k < size(); ++k) {
      const int a = skip_attribute(k);
      if (a != k) {
        k = a - 1;
        continue;
      }
      if (is(k, "(") && match_[k] > 0) {
        k = match_[k];
        continue;
      }
      if (is(k, "{")) {
        if (match_[k] > 0) d.body = k;
        break;
      }
      if (is(k, ";") || is(k, "}")) break;
    }
    return d;
  }

  // A parameter of a declaration: its type (the declarator's name left
  // out), its default argument, and whether it is a pack.
  struct param {
    std::string type, def;
    bool pack = false;
  };

  std::string tokens_text(int b, int e, int skip = -1) const {
    std::string r;
    for (int j = b; j < e; ++j) {
      if (j == skip) continue;
      if (!r.empty() && ident_char(r.back()) && ident_char(s_[t_[j].begin])) r += ' ';
      r += text(j);
    }
    return r;
  }

  // The parameters of the list opening at p.
  std::vector<param> params_of(int p) const {
    std::vector<param> params;
    int b = p + 1;
    const int close = match_[p];
    auto finish = [&](int e) {  // parameter [b, e)
      int last = e;
      int depth = 0;
      for (int j = b; j < e; ++j) {
        if ((is(j, "(") || is(j, "[") || is(j, "{")) && match_[j] > 0) {
          j = match_[j];
          continue;
        }
        depth += is(j, "<") ? 1 : is(j, ">") ? -1 : is(j, ">>") ? -2 : 0;
        if (depth == 0 && is(j, "=")) {
          last = j;
          break;
        }
      }
      // The declarator's name: the last plain identifier, when a type comes
      // before it, or the one in (*name) of a pointer to function or array.
      int name = -1;
      for (int j = last - 1; j >= b; --j) {
        if (is(j, "]") && match_[j] >= b) {
          j = match_[j];
          continue;
        }
        if (ident(j) && !keyword(j) && !is(j - 1, "::")) {
          for (int k = b; k < j; ++k)
            if (!is(k, "const") && !is(k, "volatile") && !is(k, "typename") && !is(k, "struct") &&
                !is(k, "class") && !is(k, "enum") && !is(k, "::"))
              name = j;
        }
        break;
      }
      for (int j = b; name < 0 && j + 3 < last; ++j)
        if (is(j, "(") && (is(j + 1, "*") || is(j + 1, "&")) && ident(j + 2) && !keyword(j + 2) && is(j + 3, ")"))
          name = j + 2;
      param q;
      q.type = tokens_text(b, last, name);
      if (last < e) q.def = joined(last + 1, e - 1);
      if (q.type.size() > 3 && q.type.compare(q.type.size() - 3, 3, "...") == 0) {
        q.pack = true;
        q.type.resize(q.type.size() - 3);
      }
      if (!(q.type.empty() && last == b && params.empty() && e == close)) params.push_back(q);
    };
    int depth = 0;
    for (int j = b; j < close; ++j) {
      if ((is(j, "(") || is(j, "[") || is(j, "{")) && match_[j] > 0) {
        j = match_[j];
        continue;
      }
      depth += is(j, "<") ? 1 : is(j, ">") ? -1 : is(j, ">>") ? -2 : 0;
      if (depth <= 0 && is(j, ",")) {
        finish(j);
        b = j + 1;
        depth = 0;
      }
    }
    finish(close);
    if (params.size() == 1 && params[0].type == "void") params.clear();
    return params;
  }

  // The parameter types of the list opening at p, names and default
  // arguments left out: "float*,int".
  std::string signature(int p) const {
    std::string r;
    for (const param& q : params_of(p)) r += (r.empty() ? "" : ",") + q.type + (q.pack ? "..." : "");
    return r;
  }

  void collect_kernels() {
    for (int i = 0; i < size(); ++i) {
      if (!is(i, "__global__")) continue;
      const kernel_decl d = kernel_at(i);
      if (d.name_end < 0) continue;
      kernel_info& k = kernels_[text(d.name_end)];
      if (d.templ) {
        k.templ = true;
      } else {
        k.plain = true;
        k.signatures.insert(signature(d.params));
      }
    }
  }

  // A non-template kernel with one parameter list: its address is plain.
  bool unique_kernel(const std::string& name) const {
    auto it = kernels_.find(name);
    return it != kernels_.end() && !it->second.templ && it->second.plain && it->second.signatures.size() == 1;
  }

  void kernels() {
    for (int i = 0; i < size(); ++i) {
      if (!is(i, "__global__")) continue;
      // The device side emits each instantiation that its launches make,
      // inlined or not: the host side's launches call it.
      edits_.push_back({t_[i].begin, t_[i].end,
                        side_ == side::device && ns_[i] ? "__attribute__((used))"
                                                        : std::string(t_[i].end - t_[i].begin, ' ')});
      const kernel_decl d = kernel_at(i);
      if (d.body >= 0) device_bodies_.push_back({d.body, match_[d.body]});
      if (side_ != side::host && d.body >= 0) no_ptx(d.body);
      if (side_ != side::host && d.body >= 0) no_device_sync(d.body);
      if (side_ != side::whole && d.name_end >= 0 && ns_[i]) split_kernel(i, d);
      if (d.name_end >= 0 && d.params >= 0 && ns_[i]) binder(i, d);
      if (side_ == side::device) continue;
      if (d.name_end < 0 || d.templ || d.body < 0 || !ns_[i]) continue;
      const std::string name = joined(d.name_begin, d.name_end);
      std::string fn = name;
      if (!unique_kernel(text(d.name_end))) fn = "static_cast<void (*)(" + signature(d.params) + ")>(" + name + ")";
      const size_t at = t_[match_[d.body]].end;
      edits_.push_back({at, at,
                        " static const ::kylcu_cpurt::kernel_entry kylcu_kernel_entry_" + std::to_string(entries_++) +
                            "_(" + fn + ", \"" + name + "\");"});
    }
  }

  // Inline assembly in device code is PTX, which kernels run as host code
  // cannot execute: refused where it stands, once per body.
  void no_ptx(int body) {
    if (!ptx_checked_.insert(body).second) return;
    for (int j = body + 1; j < match_[body]; ++j) {
      if ((is(j, "asm") || is(j, "__asm__") || is(j, "__asm")) && !attr_[j]) {
        int k = j + 1;
        while (is(k, "volatile") || is(k, "__volatile__") || is(k, "goto")) ++k;
        if (is(k, "(") && is(k + 1, "\"\"")) continue;  // a compiler barrier, no instruction
        error(j, "inline PTX (`asm`) in device code: the CPU runtime runs kernels as host code and cannot run "
                 "PTX; write it in CUDA C++");
        return;
      }
    }
  }

  // CUDA 12 took device-side synchronisation away: a kernel's or device
  // function's cudaDeviceSynchronize is refused where it stands, once per body.
  void no_device_sync(int body) {
    if (!sync_checked_.insert(body).second) return;
    for (int j = body + 1; j < match_[body]; ++j) {
      if (!is(j, "cudaDeviceSynchronize") || !is(j + 1, "(") || is(j - 1, ".") || is(j - 1, "->")) continue;
      if (cdp1_)
        error(j, "cudaDeviceSynchronize in device code with CUDA_FORCE_CDP1_IF_SUPPORTED: the old dynamic "
                 "parallelism model (CDP1), which waits for child grids in a kernel, is not supported by the CPU "
                 "runtime; launch the work that needs the child grids' results into cudaStreamTailLaunch");
      else
        error(j, "cudaDeviceSynchronize in device code: CUDA 12 has no device-side synchronisation; launch the "
                 "work that needs the child grids' results into cudaStreamTailLaunch");
      return;
    }
  }

  // The namespaces that hold i, outermost first: "a::b::" ("(anonymous)::"
  // for an unnamed one).
  std::string namespace_path(int i) const {
    std::string path;
    for (int j = enclosing(i); j >= 0; j = enclosing(j)) {
      if (!is(j, "{") || !namespace_brace(j)) continue;
      int k = j - 1;
      while (k >= 0 && !is(k, "namespace") && !is(k, ";") && !is(k, "}") && !is(k, "{")) --k;
      if (!is(k, "namespace")) continue;  // extern "C" opens no scope
      const std::string name = k + 1 < j ? tokens_text(k + 1, j) : "(anonymous)";
      path = name + "::" + path;
    }
    return path;
  }

  // After each kernel's first declaration, a binder with the kernel's
  // parameter list, default arguments and template parameters:
  //   kylcu_bind_NAME(args...) -> ::kylcu_cpurt::bind_kernel(&NAME<...>, args...)
  // A launch calls it with the launch's arguments, so that C++ converts them
  // to the kernel's parameter types once, as a call of the kernel would,
  // and picks the overload and template arguments as that call would. The
  // binder of a non-template kernel is a template all the same (an int
  // pack nobody names), so that its parameter types need be complete only
  // at a launch.
  void binder(int i, const kernel_decl& d) {
    const int start = decl_start(i);
    const bool templ = is(start, "template") && is(start + 1, "<");
    if ((is(start, "template") && !templ) || (templ && is(start + 2, ">"))) return;  // instantiation, specialization
    int header_end = -1;  // the > that closes the template header
    std::vector<std::string> targs;  // its parameters' names, as arguments
    if (templ) {
      int depth = 0;
      std::vector<int> commas;
      for (int j = start + 1; j < size(); ++j) {
        if ((is(j, "(") || is(j, "[") || is(j, "{")) && match_[j] > 0) {
          j = match_[j];
          continue;
        }
        if (is(j, ";") || is(j, "{") || is(j, "}")) break;
        depth += is(j, "<") ? 1 : is(j, ">") ? -1 : is(j, ">>") ? -2 : 0;
        if (depth == 1 && is(j, ",")) commas.push_back(j);
        if (depth <= 0) {
          header_end = j;
          break;
        }
      }
      if (header_end < 0) return;
      commas.push_back(header_end);
      int from = start + 2;
      for (const int to : commas) {  // one template parameter [from, to)
        int cut = to, last = -1;
        bool pack = false;
        for (int j = from; j < to; ++j) {
          if (is(j, "=")) {
            cut = j;
            break;
          }
          if (is(j, "<") || is(j, "(")) {  // a template template parameter's own list
            int dd = 0;
            for (; j < to; ++j) {
              dd += is(j, "<") || is(j, "(") ? 1 : is(j, ">") || is(j, ")") ? -1 : is(j, ">>") ? -2 : 0;
              if (dd <= 0) break;
            }
            continue;
          }
        }
        for (int j = from; j < cut; ++j) {
          if (is(j, "...")) pack = true;
          if (ident(j) && !keyword(j)) last = j;
        }
        if (last < 0) return;  // an unnamed template parameter: no binder can name it
        targs.push_back(text(last) + (pack ? "..." : ""));
        from = to + 1;
      }
    }
    const std::string name = text(d.name_end);
    const std::vector<param> ps = params_of(d.params);
    std::string key = namespace_path(i) + name + "|" + (templ ? joined(start, header_end) : "") + "|";
    for (const param& q : ps) key += q.type + (q.pack ? "..." : "") + ",";
    if (!binders_.insert(key).second) return;
    bound_names_.insert(name);
    bound_paths_.insert(namespace_path(i) + name);
    std::string list, types, names;
    for (size_t k = 0; k < ps.size(); ++k) {
      const param& q = ps[k];
      const std::string pn = "kylcu_p" + std::to_string(k) + "_";
      if (k) {
        list += ", ";
        types += ", ";
        names += ", ";
      }
      list += templ ? "::kylcu_cpurt::type_t<" + q.type + ">" : "typename ::kylcu_cpurt::param_of<" + q.type + ", kylcu_none_...>::type";
      list += (q.pack ? "... " : " ") + pn;
      if (!q.def.empty()) list += " = " + q.def;
      types += q.type + (q.pack ? "..." : "");
      names += "static_cast<decltype(" + pn + ")&&>(" + pn + ")" + (q.pack ? "..." : "");
    }
    std::string fn = name;
    if (templ) {
      fn += "<";
      for (size_t k = 0; k < targs.size(); ++k) fn += (k ? ", " : "") + targs[k];
      fn += ">";
    }
    const std::string header = templ ? joined(start, header_end) : "template <int... kylcu_none_>";
    std::string text_ = " extern \"C++\" { " + header + " static inline auto kylcu_bind_" + name + "(" + list +
                        ") { return ::kylcu_cpurt::bind_kernel(static_cast<void (*)(" + types + ")>(&" + fn +
                        ")" + (names.empty() ? "" : ", " + names) + "); } }";
    // After the definition's body, or the declaration's `;`.
    size_t at = std::string::npos;
    if (d.body >= 0) {
      at = t_[match_[d.body]].end;
    } else {
      for (int j = match_[d.params] + 1; j < size(); ++j) {
        const int a = skip_attribute(j);
        if (a != j) {
          j = a - 1;
          continue;
        }
        if (is(j, ";")) {
          at = t_[j].end;
          break;
        }
        if (is(j, "{") || is(j, "}")) break;
      }
    }
    if (at == std::string::npos) {
      bound_names_.erase(name);
      return;
    }
    edits_.push_back({at, at, text_});
    auto first = bound_at_.emplace(name, at).first;
    first->second = std::min(first->second, at);
  }

  // A kernel of a file compiled for both sides: one definition, the device
  // side's, with external linkage so that the host side's launches reach it.
  void split_kernel(int i, const kernel_decl& d) {
    const int start = decl_start(i);
    for (int j = start; j < d.name_begin; ++j)
      if (is(j, "static")) edits_.push_back({t_[j].begin, t_[j].end, "      "});
    if (side_ != side::host) return;
    if (d.body >= 0) {
      const size_t b = t_[d.body].begin, e = t_[match_[d.body]].end;
      dropped_.push_back({b, e, ""});
      edits_.push_back({b, e, ";" + newlines(b, e)});
    } else if (is(start, "template") && !is(start + 1, "<")) {
      // An explicit instantiation: the device side's is the definition.
      edits_.push_back({t_[start].begin, t_[start].begin, "extern "});
    }
  }

  // True when the declaration [b, e) declares its first name const (const
  // or constexpr before any * or &): internal linkage at namespace scope.
  bool const_object(int b, int e) const {
    const std::vector<int> names = declarator_names(b, e);
    const int stop = names.empty() ? e : names[0];
    bool c = false;
    for (int j = b; j < stop; ++j) {
      if (is(j, "*") || is(j, "&") || is(j, "&&")) return false;
      if (is(j, "const") || is(j, "constexpr")) c = true;
    }
    return c;
  }

  // ---- device functions

  // __host__ is the translation's to take out, as the other keywords.
  void host_keywords() {
    for (int i = 0; i < size(); ++i)
      if (is(i, "__host__") && !attr_[i]) edits_.push_back({t_[i].begin, t_[i].end, "        "});
  }

  // True when the brace at i opens a class, struct or union body.
  bool class_brace(int i) const {
    int angle = 0;
    for (int j = i - 1; j >= 0; --j) {
      const int a = j;
      if (is(a, ">")) ++angle;
      if (is(a, ">>")) angle += 2;
      if (is(a, "<")) --angle;
      if (angle > 0) continue;
      if (is(j, ")") && match_[j] > 0) {
        if (is(match_[j] - 1, "__attribute__") || is(match_[j] - 1, "alignas") || is(match_[j] - 1, "__declspec")) {
          j = match_[j] - 1;
          continue;
        }
        return false;
      }
      if (is(j, "]") && match_[j] > 0) {
        j = match_[j];
        continue;
      }
      if (is(j, "struct") || is(j, "class") || is(j, "union")) return true;
      if (is(j, ";") || is(j, "{") || is(j, "}") || is(j, "=") || is(j, "(") || is(j, "enum")) return false;
    }
    return false;
  }

  // The innermost bracket that holds i (-1 at file scope).
  int enclosing(int i) const {
    int depth = 0;
    for (int j = i - 1; j >= 0; --j) {
      if (is(j, "}") || is(j, ")") || is(j, "]")) {
        if (match_[j] >= 0) {
          j = match_[j];
          continue;
        }
        ++depth;
      } else if (is(j, "{") || is(j, "(") || is(j, "[")) {
        if (depth == 0) return j;
        --depth;
      }
    }
    return -1;
  }

  // The `{` of the body of the function whose parameter list closes at c,
  // past qualifiers, a trailing return type and a constructor's
  // initializers; -1 for a declaration.
  int function_body(int c) const {
    bool inits = false;
    for (int j = c + 1; j < size(); ++j) {
      const int a = skip_attribute(j);
      if (a != j) {
        j = a - 1;
        continue;
      }
      if (is(j, ";") || is(j, "}") || is(j, "=") || is(j, ",")) {
        if (is(j, ",") && inits) continue;
        return -1;
      }
      if (is(j, ":")) inits = true;
      if (is(j, "(") && match_[j] > 0) {
        j = match_[j];
        continue;
      }
      if (is(j, "{") && match_[j] > 0) {
        // A member's braced initializer: `x{0}` in the list.
        if (inits && (ident(j - 1) || is(j - 1, ">"))) {
          j = match_[j];
          continue;
        }
        return j;
      }
    }
    return -1;
  }

  // A function for the device only (__device__ without __host__), defined
  // at namespace or class scope: the host side leaves its body out (host
  // code cannot call it), the device side marks it protected, which tells
  // the driver to keep its name for other files' device code.
  void device_functions() {
    for (int i = 0; i < size(); ++i) {
      if (!is(i, "__device__") || attr_[i] || shared_specifier(i)) continue;
      if (is(i - 1, "]") || is(i - 1, ")")) continue;  // a lambda
      const int outer = enclosing(i);
      if (!ns_[i] && !(outer >= 0 && is(outer, "{") && class_brace(outer))) continue;
      const int start = decl_start(i);
      int paren = -1;
      bool host = false, plain = true;
      for (int j = start; j < size(); ++j) {
        const int a = skip_attribute(j);
        if (a != j) {
          j = a - 1;
          continue;
        }
        if (is(j, "__host__")) host = true;
        if (is(j, "constexpr") || is(j, "static") || is(j, "friend") || is(j, "typedef") || is(j, "using") ||
            is(j, "extern") || is(j, "__global__"))
          plain = false;
        if (is(j, "operator") && is(j + 1, "(") && is(j + 2, ")")) {
          j += 2;
          continue;
        }
        if (is(j, "decltype") && is(j + 1, "(") && match_[j + 1] > 0) {
          j = match_[j + 1];
          continue;
        }
        if (is(j, "<") && is(j - 1, "template")) {
          int depth = 0;
          for (; j < size(); ++j) {
            depth += is(j, "<") ? 1 : is(j, ">") ? -1 : is(j, ">>") ? -2 : 0;
            if (depth <= 0) break;
          }
          continue;
        }
        if (is(j, "(")) {
          paren = j;
          break;
        }
        if (is(j, "=") || is(j, ";") || is(j, "{") || is(j, "[") || is(j, "}")) break;
      }
      if (paren < 0 || match_[paren] < 0 || is(paren + 1, "*") || is(paren + 1, "&")) continue;
      const int body = function_body(match_[paren]);
      if (body < 0) continue;
      device_bodies_.push_back({body, match_[body]});
      // A __host__ __device__ function's text is device code on the device side only.
      if (host && side_ != side::device) continue;
      no_ptx(body);
      no_device_sync(body);
      if (host || !plain || side_ == side::whole) continue;
      if (side_ == side::host) {
        const size_t b = t_[body].begin, e = t_[match_[body]].end;
        // A constructor's initializers go with its body.
        size_t from = b;
        for (int j = match_[paren] + 1; j < body; ++j)
          if (is(j, ":")) {
            from = t_[j].begin;
            break;
          }
        dropped_.push_back({from, e, ""});
        edits_.push_back({from, e, ";" + newlines(from, e)});
      } else {
        device_only_.insert(i);
        edits_.push_back({t_[i].begin, t_[i].end, "__attribute__((visibility(\"protected\")))"});
      }
    }
  }

  // ---- device variables

  void device_variables() {
    std::set<int> done;
    for (int i = 0; i < size(); ++i) {
      if (!is(i, "__device__") && !is(i, "__constant__") && !is(i, "__managed__")) continue;
      // __device__ __shared__ is shared memory: the shared pass takes it.
      if (shared_specifier(i)) continue;
      if (device_only_.count(i) == 0) edits_.push_back({t_[i].begin, t_[i].end, std::string(t_[i].end - t_[i].begin, ' ')});
      if (!ns_[i] || attr_[i]) continue;
      const int start = decl_start(i);
      if (!done.insert(start).second) continue;
      const int end = decl_end(i);
      if (end < 0 || has(start, end, "extern") || has(start, end, "template") || has(start, end, "typedef") ||
          has(start, end, "using"))
        continue;
      // A variable when =, ;, [ or { comes before any ( in the declarator,
      // or when that ( holds (*name): a pointer to a function or an array.
      bool variable = false;
      int pointer_name = -1;
      for (int j = start; j <= end; ++j) {
        const int a = skip_attribute(j);
        if (a != j) {
          j = a - 1;
          continue;
        }
        if (is(j, "decltype") && is(j + 1, "(") && match_[j + 1] > 0) {
          j = match_[j + 1];
          continue;
        }
        if (is(j, "(") && is(j + 1, "*") && ident(j + 2) && !keyword(j + 2) && is(j + 3, ")")) {
          variable = true;
          pointer_name = j + 2;
          break;
        }
        if (is(j, "(")) break;
        if (is(j, "=") || is(j, ";") || is(j, "[") || is(j, "{")) {
          variable = true;
          break;
        }
      }
      if (!variable) continue;
      if (side_ != side::whole && !const_object(start, end)) {
        // One object for both sides: the device side's definition wins over
        // the host side's weak one.
        for (int j = start; j < end; ++j)
          if (is(j, "static")) edits_.push_back({t_[j].begin, t_[j].end, "      "});
        if (side_ == side::host) edits_.push_back({t_[start].begin, t_[start].begin, "__attribute__((weak)) "});
      }
      if (side_ == side::device) continue;
      const char* k = has(start, end, "__constant__")  ? "constant"
                      : has(start, end, "__managed__") ? "managed"
                                                       : "device";
      std::string entries;
      for (const int n : pointer_name >= 0 ? std::vector<int>{pointer_name} : declarator_names(start, end)) {
        const std::string name = text(n);
        entries += " static const ::kylcu_cpurt::symbol_entry kylcu_symbol_entry_" + std::to_string(entries_++) +
                   "_(" + name + ", \"" + name + "\", ::kylcu_cpurt::symbol_kind::" + k + ");";
      }
      edits_.push_back({t_[end].end, t_[end].end, entries});
    }
  }

  // True when the specifiers of the declaration that holds the specifier at
  // i (up to its first declarator's `(`, `[`, `=`, `,` or `;`) name __shared__.
  bool shared_specifier(int i) const {
    const int b = decl_start(i);
    for (int j = b; j < size(); ++j) {
      const int a = skip_attribute(j);
      if (a != j) {
        j = a - 1;
        continue;
      }
      if (is(j, "__shared__")) return true;
      if (is(j, "(") || is(j, "[") || is(j, "{") || is(j, "=") || is(j, ",") || is(j, ";") || is(j, ")") ||
          is(j, "]") || is(j, "}"))
        return false;
    }
    return false;
  }

  // The name tokens of the declarators of a declaration [b, e): int a, b[3] = {...}, c = 5;
  std::vector<int> declarator_names(int b, int e) const {
    std::vector<int> names;
    int last = -1;  // last plain identifier of the current declarator
    int angle = 0;
    bool taken = false;
    for (int j = b; j <= e; ++j) {
      const int a = skip_attribute(j);
      if (a != j) {
        j = a - 1;
        continue;
      }
      if (is(j, "decltype") && is(j + 1, "(") && match_[j + 1] > 0) {
        j = match_[j + 1];
        continue;
      }
      if (is(j, "(") && match_[j] > 0) {
        j = match_[j];
        continue;
      }
      if (angle > 0) {
        angle += is(j, "<") ? 1 : is(j, ">") ? -1 : is(j, ">>") ? -2 : 0;
        if (angle < 0) angle = 0;
        continue;
      }
      if (is(j, "<")) {
        ++angle;
        continue;
      }
      if (ident(j) && !keyword(j) && !is(j, "__device__") && !is(j, "__constant__") && !is(j, "__managed__") &&
          !is(j, "__shared__")) {
        last = j;
        continue;
      }
      const bool ends = is(j, "=") || is(j, "[") || is(j, "{") || is(j, ",") || is(j, ";");
      if (!ends) continue;
      if (!taken && last >= 0) {
        names.push_back(last);
        taken = true;
      }
      if ((is(j, "[") || is(j, "{")) && match_[j] > 0) {
        j = match_[j];
      } else if (is(j, "=")) {  // the initializer, to the next comma
        for (++j; j < e; ++j) {
          if ((is(j, "(") || is(j, "[") || is(j, "{")) && match_[j] > 0) {
            j = match_[j];
            continue;
          }
          if (is(j, ",")) break;
        }
        --j;
      } else if (is(j, ",")) {
        taken = false;
        last = -1;
      }
    }
    return names;
  }

  // ---- shared memory

  void shared() {
    std::set<int> done;
    for (int i = 0; i < size(); ++i) {
      if (!is(i, "__shared__")) continue;
      const int start = decl_start(i);
      const int end = decl_end(i);
      if (!done.insert(start).second) continue;
      if (end < 0) {
        error(i, "cannot translate this __shared__ declaration (no `;` ends it)");
        continue;
      }
      if (!has(start, end, "extern")) {
        if (shared_on_heap_ && shared_heap(start, end)) continue;
        // Per block: each worker runs one block at a time. __device__
        // beside __shared__ says nothing more.
        for (int j = start; j < end; ++j) {
          if (is(j, "__shared__"))
            edits_.push_back({t_[j].begin, t_[j].end, has(start, end, "static") ? "thread_local" : "static thread_local"});
          if (is(j, "__device__"))
            edits_.push_back({t_[j].begin, t_[j].end, std::string(t_[j].end - t_[j].begin, ' ')});
        }
        continue;
      }
      // extern __shared__ T name[]; the one dynamic buffer, whose address is
      // the same for every block a worker runs.
      if (!(is(end - 1, "]") && is(end - 2, "[") && ident(end - 3) && !keyword(end - 3))) {
        error(i, "cannot translate this extern __shared__ declaration: expected `extern __shared__ T name[];`");
        continue;
      }
      std::string specs;
      for (int j = start; j < end - 3; ++j) {
        const int a = skip_attribute(j);
        if (a != j) {
          j = a - 1;
          continue;
        }
        if (is(j, "extern") || is(j, "__shared__") || is(j, "__device__")) continue;
        if (is(j, ",")) {
          specs.clear();
          break;
        }
        if (!specs.empty()) specs += ' ';
        specs += text(j);
      }
      if (specs.empty()) {
        error(i, "cannot translate this extern __shared__ declaration: expected `extern __shared__ T name[];`");
        continue;
      }
      const std::string name = text(end - 3);
      const size_t b = t_[start].begin, e = t_[end].end;
      // Under AddressSanitizer the runtime learns the array's name for its reports.
      const std::string args = shared_on_heap_ ? site(end - 3) : "";
      edits_.push_back({b, e,
                        std::string(ns_[start] ? "static thread_local " : "") + specs + "* const " + name +
                            " = static_cast<" + specs + "*>(::kylcu_cpurt::dynamic_shared_memory(" + args + "));" +
                            newlines(b, e)});
    }
  }

  // "name", "file", line of the declarator whose name is token n.
  std::string site(int n) const {
    const std::string file = t_[n].file >= 0 ? files_[t_[n].file] : std::string("<input>");
    return "\"" + text(n) + "\", \"" + c_string(file) + "\", " + std::to_string(t_[n].line);
  }

  // A __shared__ declaration [start, end] of a file built under
  // AddressSanitizer: the declaration, as written, becomes the one member
  // of a struct that gives each variable's type and alignment, and each
  // variable becomes a reference to a heap block of its own, which the
  // sanitizer's redzones surround:
  //   __shared__ float a[4], b;
  //   struct kylcu_shared_a_7_ { float a[4], b; }; static thread_local decltype(kylcu_shared_a_7_::a)& a = ...;
  // False (the plain form then) for what has no such form: an initializer
  // (nvcc refuses one) or a declarator whose name is not plain.
  bool shared_heap(int start, int end) {
    if (has(start, end, "typedef") || has(start, end, "template") || has(start, end, "using") ||
        has(start, end, "thread_local") || has(start, end, "friend"))
      return false;
    int commas = 0, angle = 0;
    for (int j = start; j < end; ++j) {
      const int a = skip_attribute(j);
      if (a != j) {
        j = a - 1;
        continue;
      }
      if ((is(j, "(") || is(j, "[")) && match_[j] > 0) {
        j = match_[j];
        continue;
      }
      if (is(j, "{") || is(j, "=")) return false;
      angle += is(j, "<") ? 1 : is(j, ">") ? -1 : is(j, ">>") ? -2 : 0;
      if (angle < 0) angle = 0;
      if (angle == 0 && is(j, ",")) ++commas;
    }
    const std::vector<int> names = declarator_names(start, end);
    if (names.empty() || int(names.size()) != commas + 1) return false;
    // Named by the first variable and its line, not by a count, so that an
    // inline function in a header reads the same in every file.
    const std::string type = "kylcu_shared_" + text(names[0]) + "_" + std::to_string(t_[names[0]].line) + "_";
    const bool ns = ns_[start] != 0;
    edits_.push_back({t_[start].begin, t_[start].begin, std::string(ns ? "namespace { " : "") + "struct " + type + " { "});
    for (int j = start; j < end; ++j)
      if (is(j, "__shared__") || is(j, "static") || is(j, "__device__"))
        edits_.push_back({t_[j].begin, t_[j].end, std::string(t_[j].end - t_[j].begin, ' ')});
    std::string refs = std::string(" };") + (ns ? " }" : "");
    for (const int n : names) {
      const std::string member = "decltype(" + type + "::" + text(n) + ")";
      refs += " static thread_local " + member + "& " + text(n) + " = ::kylcu_cpurt::shared_variable<" + member +
              ", alignof(" + type + ")>(" + site(n) + ");";
    }
    edits_.push_back({t_[end].end, t_[end].end, refs});
    return true;
  }

  void noinline() {
    for (int i = 0; i < size(); ++i)
      if (is(i, "__noinline__") && !attr_[i]) edits_.push_back({t_[i].begin, t_[i].end, "__attribute__((noinline))"});
  }

  // The C library's assert, in the user's code, goes to the runtime's: it
  // ends a kernel's block with cudaErrorAssert instead of the process.
  void asserts() {
    for (int i = 0; i < size(); ++i) {
      if (!is(i, "__assert_fail") || !is(i + 1, "(")) continue;
      // In a system header (a library's, through -isystem) only device code's.
      if (t_[i].system && std::none_of(device_bodies_.begin(), device_bodies_.end(),
                                       [i](const std::pair<int, int>& b) { return b.first < i && i < b.second; }))
        continue;
      int b = i;
      if (is(i - 1, "::") && !ident(i - 2) && !is(i - 2, ">")) b = i - 1;
      const int prev = b - 1;
      // A declaration has a type (or a qualifier) before the name.
      const bool call = prev < 0 || (!ident(prev) && !is(prev, "*") && !is(prev, "&") && !is(prev, "::")) ||
                        is(prev, "return") || is(prev, "else") || is(prev, "do");
      if (call) edits_.push_back({t_[b].begin, t_[i].end, "::kylcu_cpurt::assert_fail"});
    }
  }

  // ---- kernel expressions

  // The first token of the name form that ends at e: [::] name [<...>]
  // { :: [template] name [<...>] }; -1 when there is none.
  int name_back(int e) const {
    int j = e;
    while (true) {
      if (is(j, ">") || is(j, ">>")) {
        int depth = 0;
        for (; j >= 0; --j) {
          if ((is(j, ")") || is(j, "]")) && match_[j] >= 0) {
            j = match_[j];
            continue;
          }
          if (is(j, ";") || is(j, "{") || is(j, "}")) return -1;
          depth += is(j, ">") ? 1 : is(j, ">>") ? 2 : is(j, "<") ? -1 : 0;
          if (depth == 0) break;
        }
        if (j < 0) return -1;
        --j;
      }
      if (!ident(j) || keyword(j)) return -1;
      int start = j;
      if (is(j - 1, "template") && is(j - 2, "::")) --j;
      if (!is(j - 1, "::")) return start;
      start = j - 1;
      if (ident(j - 2) || is(j - 2, ">") || is(j - 2, ">>")) {
        if (keyword(j - 2)) return start;
        j -= 2;
        continue;
      }
      return start;
    }
  }

  // (void*)K<...>, (const void*)K<...>, reinterpret_cast<[const] void*>(K<...>)
  // of a template kernel: K<...> registered on the way.
  void casts() {
    for (int i = 0; i + 3 < size(); ++i) {
      int k = -1;
      bool to_mutable = false;
      if (is(i, "(")) {
        int j = i + 1;
        if (is(j, "const")) ++j;
        if (is(j, "void") && is(j + 1, "*") && is(j + 2, ")")) k = j + 3;
      } else if (is(i, "reinterpret_cast") && is(i + 1, "<")) {
        int j = i + 2;
        const bool c = is(j, "const");
        if (c) ++j;
        if (is(j, "void") && is(j + 1, "*") && is(j + 2, ">") && is(j + 3, "(")) {
          k = j + 4;
          to_mutable = !c;
        }
      }
      if (k < 0) continue;
      const int amp = is(k, "&") ? k : -1;
      const int b = amp >= 0 ? k + 1 : k;
      // The name form from b, forward, as far as a template argument list ends.
      int e = b;
      if (is(e, "::")) ++e;
      int last = -1;
      bool whole = true;
      while (ident(e)) {
        last = e;
        ++e;
        if (is(e, "<")) {
          int depth = 0;
          for (; e < size(); ++e) {
            if ((is(e, "(") || is(e, "[")) && match_[e] > 0) {
              e = match_[e];
              continue;
            }
            depth += is(e, "<") ? 1 : is(e, ">") ? -1 : is(e, ">>") ? -2 : 0;
            if (depth <= 0 || is(e, ";")) break;
          }
          if (depth != 0 || e >= size()) {  // a >> that closes two lists is not a kernel's
            whole = false;
            break;
          }
          ++e;
        }
        if (!is(e, "::")) break;
        ++e;
        if (is(e, "template")) ++e;
      }
      if (!whole || last < 0 || !is(last + 1, "<")) continue;
      auto it = kernels_.find(text(last));
      if (it == kernels_.end() || !it->second.templ) continue;
      const size_t from = t_[amp >= 0 ? amp : b].begin, to = t_[e - 1].end;
      edits_.push_back({from, from, to_mutable ? "const_cast<void*>(::kylcu_cpurt::kernel_address(" : "::kylcu_cpurt::kernel_address("});
      edits_.push_back({to, to, to_mutable ? "))" : ")"});
      i = e - 1;
    }
  }

  static std::string c_string(const std::string& x) {
    std::string r;
    for (char c : x) {
      if (c == '\\' || c == '"') r += '\\';
      r += c;
    }
    return r;
  }

  // The start of the postfix expression that ends at e (a name, a member
  // through . or ->, a subscript, a call, or a parenthesised expression),
  // or -1.
  int postfix_start(int e) const {
    int j = e;
    while (j >= 0) {
      if ((is(j, ")") || is(j, "]")) && match_[j] >= 0) {
        const int open = match_[j];
        const int before = open - 1;
        // A call or subscript goes on to its operand; a parenthesised primary ends here.
        if ((ident(before) && !keyword(before)) || is(before, ")") || is(before, "]") || is(before, ">") ||
            is(before, ">>")) {
          j = before;
          continue;
        }
        return open;
      }
      const int n = name_back(j);
      if (n < 0) return -1;
      if (is(n - 1, ".") || is(n - 1, "->")) {
        j = n - 2;
        continue;
      }
      return n;
    }
    return -1;
  }

  // The kernel's own identifier in the name [b, e]: the last at angle depth 0.
  int name_token(int b, int e) const {
    int depth = 0, name = -1;
    for (int j = b; j <= e; ++j) {
      depth += is(j, "<") ? 1 : is(j, ">") ? -1 : is(j, ">>") ? -2 : 0;
      if (depth == 0 && ident(j) && !keyword(j)) name = j;
    }
    return name;
  }

  // `using ns::k;` brings a kernel's name into another scope: its binder
  // comes along, so that a launch by the plain name reaches the binder the
  // same way. Only names of kernels with a binder are followed (a class's
  // `using Base::k;` names a member).
  void using_declarations() {
    for (int i = 0; i < size(); ++i) {
      if (!is(i, "using") || is(i + 1, "namespace") || is(i + 1, "enum")) continue;
      int end = i + 1;
      while (end < size() && !is(end, ";") && !is(end, "{") && !is(end, "}") && !is(end, "=")) ++end;
      if (!is(end, ";")) continue;
      std::string adds;
      for (int b = i + 1; b < end;) {
        int e = b;
        while (e < end && !is(e, ",")) ++e;
        const int name = e - 1;
        if (name > b && ident(name) && is(name - 1, "::") && bound_names_.count(text(name)) != 0) {
          std::string q;
          for (int j = is(b, "typename") ? b + 1 : b; j < name; ++j) q += text(j);
          const std::string rel = (q.compare(0, 2, "::") == 0 ? q.substr(2) : q) + text(name);
          bool found = bound_paths_.count(rel) != 0;
          if (q.compare(0, 2, "::") != 0)
            for (std::string outer = namespace_path(i); !found && !outer.empty();) {
              found = bound_paths_.count(outer + rel) != 0;
              const size_t cut = outer.rfind("::", outer.size() - 3);
              outer = cut == std::string::npos ? "" : outer.substr(0, cut + 2);
            }
          if (found) adds += " using " + q + "kylcu_bind_" + text(name) + ";";
        }
        b = e + 1;
      }
      if (!adds.empty()) edits_.push_back({t_[end].end, t_[end].end, adds});
      i = end;
    }
  }

  // True when a declaration in the launching function (or its class) hides
  // the kernel's plain name at the launch: a parameter, a local such as
  // `auto k = pick();` or `void (*k)(int*) = other;`, a member. The launch
  // then takes what the name denotes there, through the expression path.
  bool shadowed(int name, int b) const {
    std::set<int> chain;  // the brackets around the launch, out to the function
    int body = -1;
    for (int j = enclosing(b); j >= 0; j = enclosing(j)) {
      if (is(j, "{") && namespace_brace(j)) break;
      chain.insert(j);
      if (is(j, "{")) body = j;
    }
    if (body < 0) return false;
    int from = body;
    for (int j = body - 1; j >= 0 && !is(j, ";") && !is(j, "}") && !is(j, "{"); --j)
      if (is(j, ")") && match_[j] >= 0) {
        from = match_[j];
        chain.insert(from);  // the parameters
        break;
      }
    static const std::set<std::string> type_words = {"auto",   "bool",  "char",     "const",    "double", "float",
                                                     "int",    "long",  "short",    "signed",   "unsigned",
                                                     "void",   "volatile", "char16_t", "char32_t", "wchar_t"};
    const std::string n = text(name);
    for (int t = from; t < b; ++t) {
      if (!ident(t) || text(t) != n) continue;
      const bool after_type = (ident(t - 1) && (!keyword(t - 1) || type_words.count(text(t - 1)) != 0)) ||
                              is(t - 1, "*") || is(t - 1, "&") || is(t - 1, "&&") || is(t - 1, ">");
      const bool declarator_end = is(t + 1, "=") || is(t + 1, ";") || is(t + 1, ")") || is(t + 1, ",") ||
                                  is(t + 1, "{") || is(t + 1, "[") || is(t + 1, "(");
      int scope = enclosing(t);
      if (is(scope, "(") && scope == t - 2 && (is(t - 1, "*") || is(t - 1, "&"))) scope = enclosing(scope);  // (*k)
      if (after_type && declarator_end && chain.count(scope) != 0) return true;
    }
    return false;
  }

  void launches() {
    for (int i = 0; i < size(); ++i) {
      if (!is(i, "<<") || !is(i + 1, "<") || t_[i + 1].begin != t_[i].end) continue;
      if (is(i - 1, "operator")) continue;
      // The kernel expression, back from <<<.
      int b = -1;
      bool named = false;  // a kernel's name, not another expression
      if (is(i - 1, ")") && match_[i - 1] >= 0) {
        b = match_[i - 1];
        const int before = b - 1;
        if ((ident(before) && !keyword(before)) || is(before, "]") || is(before, ".") || is(before, "->")) b = -1;
      } else {
        b = name_back(i - 1);
        named = b >= 0 && !(is(b - 1, ".") || is(b - 1, "->") || is(b - 1, ".*") || is(b - 1, "->*"));
        if (!named) b = -1;
      }
      if (b < 0) b = postfix_start(i - 1);  // a member, an element, a call
      if (b < 0) {
        error(i, "cannot translate this kernel launch: no kernel name or parenthesised kernel expression before `<<<`");
        continue;
      }
      // The closing >>>: the first at depth 0.
      int close = -1, depth = 0;
      for (int j = i + 2; j < size(); ++j) {
        if (is(j, "(") || is(j, "[") || is(j, "{")) {
          ++depth;
        } else if (is(j, ")") || is(j, "]") || is(j, "}")) {
          if (--depth < 0) break;
        } else if (depth == 0 && is(j, ";")) {
          break;
        } else if (depth == 0 && s_.compare(t_[j].begin, 3, ">>>") == 0) {
          if (is(j, ">>") && is(j + 1, ">")) close = j;
          break;
        }
      }
      if (close < 0) {
        error(i, "cannot translate this kernel launch: `<<<` without its closing `>>>`");
        continue;
      }
      if (!is(close + 2, "(") || match_[close + 2] < 0) {
        error(close, "cannot translate this kernel launch: no argument list `(...)` after `>>>`");
        continue;
      }
      const std::string kexpr = joined(b, i - 1);
      const std::string head = newlines(t_[b].begin, t_[i + 1].end);
      // (name) launches as name does.
      int nb = b, ne = i - 1;
      if (!named && is(b, "(") && match_[b] == i - 1 && name_back(i - 2) == b + 1) {
        nb = b + 1;
        ne = i - 2;
        named = true;
      }
      int name = named ? name_token(nb, ne) : -1;
      if (name >= 0 && name == nb && shadowed(name, b)) name = -1;
      // A kernel that launches itself does so before its binder.
      const bool before_binder = name >= 0 && bound_at_.count(text(name)) != 0 && t_[b].begin < bound_at_[text(name)];
      if (name >= 0 && bound_names_.count(text(name)) != 0 && !before_binder) {
        // Through the kernel's binder: kylcu_bind_NAME with the name's qualifiers and template arguments.
        std::string bind;
        for (int j = nb; j <= ne; ++j) {
          if (!bind.empty() && t_[j].begin > t_[j - 1].end) bind += ' ';
          bind += j == name ? "kylcu_bind_" + text(j) : text(j);
        }
        edits_.push_back({t_[b].begin, t_[i + 1].end,
                          head + "(::kylcu_cpurt::chevron_named{::kylcu_cpurt::chevron("});
        edits_.push_back({t_[close].begin, t_[close + 1].end, "), \"" + c_string(kexpr) + "\"} << " + bind});
        const size_t end = t_[match_[close + 2]].end;
        edits_.push_back({end, end, ")"});
      } else if (name >= 0 && kernels_.count(text(name)) != 0) {
        // A kernel declared where no binder could follow it (in a function):
        // an ordinary call in every GPU thread.
        std::string compact;
        for (int j = b; j < i; ++j) compact += text(j);
        const bool plain_name =
            std::none_of(compact.begin(), compact.end(), [](char c) { return c == '<' || c == '('; });
        const std::string addr =
            plain_name && unique_kernel(text(i - 1)) ? "::kylcu_cpurt::kernel_key(&" + kexpr + ")" : "nullptr";
        edits_.push_back({t_[b].begin, t_[i + 1].end,
                          head + "::kylcu_cpurt::chevron_kernel(::kylcu_cpurt::chevron("});
        edits_.push_back({t_[close].begin, t_[close + 1].end,
                          "), \"" + c_string(kexpr) + "\", " + addr + ", [=](auto&... kylcu_a_) { " + kexpr +
                              "(kylcu_a_...); })"});
      } else {
        // Any other expression whose value is a kernel: evaluated once, here.
        edits_.push_back({t_[b].begin, t_[i + 1].end,
                          head + "::kylcu_cpurt::chevron_call((" + kexpr + "), ::kylcu_cpurt::chevron("});
        edits_.push_back({t_[close].begin, t_[close + 1].end, "), \"" + c_string(kexpr) + "\")"});
      }
      i = close + 1;
    }
  }

  void apply(std::string& out) {
    // An insertion comes before a rewrite that starts where it stands.
    std::stable_sort(edits_.begin(), edits_.end(), [](const edit& a, const edit& b) {
      return a.begin != b.begin ? a.begin < b.begin : (a.end == a.begin && b.end != b.begin);
    });
    out.clear();
    out.reserve(s_.size() + s_.size() / 8);
    std::vector<size_t> newlines;
    for (size_t q = s_.find('\n'); q != std::string::npos; q = s_.find('\n', q + 1)) newlines.push_back(q);
    size_t p = 0;
    for (const edit& e : edits_) {
      if (std::any_of(dropped_.begin(), dropped_.end(), [&](const edit& d) {
            return d.begin <= e.begin && e.begin < d.end && e.end <= d.end && !(d.begin == e.begin && d.end == e.end);
          }))
        continue;  // inside a kernel body the host side leaves out
      if (e.begin < p) {  // two rewrites of one span: neither can be trusted
        auto at = std::lower_bound(t_.begin(), t_.end(), e.begin,
                                   [](const token& k, size_t b) { return k.begin < b; });
        error(int(at - t_.begin()), "cannot translate this construct: it overlaps another rewritten one");
        return;
      }
      copy_input(out, p, e.begin, newlines);
      out += e.text;
      p = e.end;
    }
    copy_input(out, p, s_.size(), newlines);
  }

  // The display column reached at e from the line start b, as GCC counts
  // it: a character a column, tabs to the next multiple of 8.
  static size_t column(const std::string& x, size_t b, size_t e) {
    size_t c = 0;
    for (size_t q = b; q < e; ++q) {
      const unsigned char ch = static_cast<unsigned char>(x[q]);
      if (ch == '\t') c = (c / 8 + 1) * 8;
      else if ((ch & 0xC0) != 0x80) ++c;
    }
    return c;
  }

  // Copies the input's [p, e). When a rewrite before it moved the rest of
  // its line, that rest goes on a line of its own behind a line marker, at
  // its own column: the compiler's messages then give the user's line and
  // column for what follows, and its source excerpt lines up. Tabs stay
  // tabs, so columns count as GCC's do.
  void copy_input(std::string& out, size_t p, size_t e, const std::vector<size_t>& newlines) {
    const size_t rest_end = std::min({s_.find('\n', p), s_.size(), e});
    const size_t next = std::min(s_.find_first_not_of(" \t\r", p), rest_end);
    if (!anchors_.empty() && next < rest_end) {
      const size_t k = size_t(std::lower_bound(newlines.begin(), newlines.end(), next) - newlines.begin());
      const size_t line_begin = k == 0 ? 0 : newlines[k - 1] + 1;
      const size_t out_nl = out.rfind('\n');
      const size_t out_begin = out_nl == std::string::npos ? 0 : out_nl + 1;
      auto a = std::upper_bound(anchors_.begin(), anchors_.end(), line_begin,
                                [](size_t at, const anchor& x) { return at < x.at; });
      if (a != anchors_.begin() &&
          column(out, out_begin, out.size()) + column(s_, p, next) != column(s_, line_begin, next)) {
        --a;
        const size_t ka = size_t(std::lower_bound(newlines.begin(), newlines.end(), a->at) - newlines.begin());
        out.append(s_, p, next - p);
        out += "\n# " + std::to_string(a->line + long(k) - long(ka)) + " \"" + c_string(files_[size_t(a->file)]) +
               "\"" + (a->system ? " 3" : "") + "\n";
        for (size_t q = line_begin; q < next; ++q) {
          const unsigned char c = static_cast<unsigned char>(s_[q]);
          if (c == '\t') out += '\t';
          else if ((c & 0xC0) != 0x80) out += ' ';  // one column per character, not per byte
        }
        p = next;
      }
    }
    out.append(s_, p, e - p);
  }
};

}  // namespace

bool translate(const std::string& in, std::string& out, std::string& errors, side sd) {
  translator t(in, sd);
  return t.run(out, errors);
}

}  // namespace kylcu_translate
