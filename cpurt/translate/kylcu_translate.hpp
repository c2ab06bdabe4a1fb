// The translation step of kylcu-c++: a preprocessed translation unit in
// nvcc's dialect (chevron launches, __global__, __shared__, device
// variables) rewritten as C++ for the CPU runtime, for the user's lines and
// columns.
#pragma once

#include <functional>
#include <string>

namespace kylcu_translate {

// Which of nvcc's two compilations a text is for. A file whose text does not
// depend on __CUDA_ARCH__ is translated once, whole. One that does is
// translated twice and the two objects are linked into one: the host side
// keeps its functions and only declares the kernels (so that its launches
// reach the device side's), and gives device variables weak definitions;
// the device side keeps everything but registers nothing, and the driver
// then renames its symbols apart but for what the host side needs from it
// (kylcu_cxx.cpp).
enum class side { whole, host, device };

// Translates preprocessed text (line markers kept) into out. Every rewritten
// span keeps its newlines, and where a rewrite moves the rest of its line,
// that rest goes behind a line marker at its own column, so the compiler
// reports the user's files, lines and columns. On failure returns false
// and errors holds one "FILE:LINE: error: ..." line per construct it cannot
// translate.
bool translate(const std::string& in, std::string& out, std::string& errors, side s = side::whole);

// Preprocessed text with the spacing of the user's lines put back where a
// line's tokens are its source line's (kylcu_columns.cpp), so that columns
// after the first token are the user's too. read(path, text) gives a file
// (false when it cannot); system headers are not read.
std::string restore_columns(const std::string& in, const std::function<bool(const std::string&, std::string&)>& read);

}  // namespace kylcu_translate
