// The user's columns in preprocessed text. The preprocessor keeps each
// line's tokens and its indentation but folds the spaces between tokens and
// drops comments, so the compiler's columns after the first token are the
// preprocessed text's, not the user's. Where a line of the user's file
// holds exactly the tokens of its preprocessed line (no macro expanded, no
// continuation), the line goes back as the user wrote it, comments blanked.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cpurt/translate/kylcu_translate.hpp"

namespace kylcu_translate {
namespace {

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// The end of the quoted literal that starts at b (a quote), or npos when
// the line ends first.
size_t literal_end(const std::string& s, size_t b) {
  const char q = s[b];
  for (size_t p = b + 1; p < s.size(); ++p) {
    if (s[p] == '\\') ++p;
    else if (s[p] == q) return p + 1;
  }
  return std::string::npos;
}

// A quote that opens a literal: not a digit separator (1'000), and not a
// raw string, which the caller leaves alone.
bool opens_literal(const std::string& s, size_t p) {
  if (s[p] == '"') return true;
  return p == 0 || !word_char(s[p - 1]) || (p >= 1 && (s[p - 1] == 'L' || s[p - 1] == 'u' || s[p - 1] == 'U') &&
                                             (p == 1 || !word_char(s[p - 2])));
}

bool raw_string_at(const std::string& s, size_t p) {
  return s[p] == '"' && p >= 1 && s[p - 1] == 'R' && (p == 1 || !word_char(s[p - 2]) || s[p - 2] == '8' ||
                                                       s[p - 2] == 'u' || s[p - 2] == 'U' || s[p - 2] == 'L');
}

// The line with its comments blanked, a space a character (so display
// columns stay), or false where the line cannot be taken as it stands: a
// comment or literal left open, a raw string, a continued line.
bool blanked(const std::string& line, std::string& out) {
  out = line;
  if (!out.empty() && out.back() == '\r') out.pop_back();
  if (!out.empty() && out.back() == '\\') return false;
  for (size_t p = 0; p < out.size();) {
    const char c = out[p];
    if (c == '/' && p + 1 < out.size() && out[p + 1] == '/') {
      out.erase(p);
      break;
    }
    if (c == '/' && p + 1 < out.size() && out[p + 1] == '*') {
      const size_t e = out.find("*/", p + 2);
      if (e == std::string::npos) return false;
      std::string spaces;
      for (size_t q = p; q < e + 2; ++q)
        if ((static_cast<unsigned char>(out[q]) & 0xC0) != 0x80) spaces += out[q] == '\t' ? '\t' : ' ';
      out.replace(p, e + 2 - p, spaces);
      p += spaces.size();
      continue;
    }
    if ((c == '"' || c == '\'') && opens_literal(out, p)) {
      if (raw_string_at(out, p)) return false;
      const size_t e = literal_end(out, p);
      if (e == std::string::npos) return false;
      p = e;
      continue;
    }
    ++p;
  }
  return true;
}

// The runs of non-blank characters, a literal within one whole; false for a
// line that cannot be split so (an open literal, a raw string).
bool runs(const std::string& s, std::vector<std::string>& out) {
  out.clear();
  size_t p = 0;
  while (p < s.size()) {
    while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\r' || s[p] == '\f' || s[p] == '\v')) ++p;
    if (p == s.size()) break;
    const size_t b = p;
    while (p < s.size() && !(s[p] == ' ' || s[p] == '\t' || s[p] == '\r' || s[p] == '\f' || s[p] == '\v')) {
      if ((s[p] == '"' || s[p] == '\'') && opens_literal(s, p)) {
        if (raw_string_at(s, p)) return false;
        p = literal_end(s, p);
        if (p == std::string::npos) return false;
      } else {
        ++p;
      }
    }
    out.push_back(s.substr(b, p - b));
  }
  return true;
}

// `# N "file" flags`: the next line is N of file; flag 3 a system header.
bool marker(const std::string& line, long& n, std::string& file, bool& system) {
  size_t p = 1;
  while (p < line.size() && line[p] == ' ') ++p;
  if (p >= line.size() || line[p] < '0' || line[p] > '9') return false;
  n = 0;
  while (p < line.size() && line[p] >= '0' && line[p] <= '9') n = n * 10 + (line[p++] - '0');
  while (p < line.size() && line[p] == ' ') ++p;
  if (p >= line.size() || line[p] != '"') return false;
  file.clear();
  for (++p; p < line.size() && line[p] != '"'; ++p) {
    if (line[p] == '\\' && p + 1 < line.size()) ++p;
    file += line[p];
  }
  system = line.find(" 3", p) != std::string::npos;
  return true;
}

}  // namespace

std::string restore_columns(const std::string& in, const std::function<bool(const std::string&, std::string&)>& read) {
  std::map<std::string, std::unique_ptr<std::vector<std::string>>> files;  // null: not to be read
  auto lines_of = [&](const std::string& name) -> const std::vector<std::string>* {
    auto it = files.find(name);
    if (it != files.end()) return it->second.get();
    std::unique_ptr<std::vector<std::string>> lines;
    std::string text;
    if (!name.empty() && name[0] != '<' && read(name, text)) {
      lines.reset(new std::vector<std::string>);
      size_t b = 0;
      for (size_t e; (e = text.find('\n', b)) != std::string::npos; b = e + 1) lines->push_back(text.substr(b, e - b));
      if (b < text.size()) lines->push_back(text.substr(b));
    }
    return (files[name] = std::move(lines)).get();
  };
  std::string out;
  out.reserve(in.size() + in.size() / 16);
  long line = 0;
  std::string file;
  bool system = true;
  bool in_raw = false;  // inside a raw string that spans lines: kept as it is
  std::vector<std::string> a, b;
  std::string user;
  size_t pos = 0;
  while (pos < in.size()) {
    size_t e = in.find('\n', pos);
    const bool last = e == std::string::npos;
    if (last) e = in.size();
    const std::string text = in.substr(pos, e - pos);
    pos = last ? e : e + 1;
    std::string kept = text;
    if (in_raw) {
      if (text.find(")\"") != std::string::npos) in_raw = false;
    } else if (!text.empty() && text[0] == '#') {
      long n;
      std::string f;
      bool sys;
      if (marker(text, n, f, sys)) {
        line = n - 1;  // the newline ending the marker brings it to n
        file = f;
        system = sys;
      }
    } else if (!runs(text, a)) {
      // A raw string that goes on past this line keeps every line it spans.
      for (size_t p = 0; p < text.size(); ++p)
        if (raw_string_at(text, p)) {
          const size_t open = text.find('(', p);
          if (open == std::string::npos || text.find(")" + text.substr(p + 1, open - p - 1) + "\"", open) ==
                                               std::string::npos)
            in_raw = true;
          break;
        }
    } else if (!system && !a.empty() && line >= 1) {
      const std::vector<std::string>* src = lines_of(file);
      if (src != nullptr && size_t(line) <= src->size() && blanked((*src)[size_t(line - 1)], user) && runs(user, b) &&
          a == b)
        kept = user;
    }
    out += kept;
    if (!last) out += '\n';
    ++line;
  }
  return out;
}

}  // namespace kylcu_translate
