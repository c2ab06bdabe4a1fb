// The translation step of kylcu-c++: a preprocessed translation unit in
// nvcc's dialect (chevron launches, __global__, __shared__, device
// variables) rewritten as C++ for the CPU runtime, line for line.
#pragma once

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
// span keeps its newlines, so the compiler reports the user's files and
// lines. On failure returns false and errors holds one
// "FILE:LINE: error: ..." line per construct it cannot translate.
bool translate(const std::string& in, std::string& out, std::string& errors, side s = side::whole);

}  // namespace kylcu_translate
