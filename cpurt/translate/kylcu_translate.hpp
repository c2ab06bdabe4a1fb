// The translation step of kylcu-c++: a preprocessed translation unit in
// nvcc's dialect (chevron launches, __global__, __shared__, device
// variables) rewritten as C++ for the CPU runtime, line for line.
#pragma once

#include <string>

namespace kylcu_translate {

// Translates preprocessed text (line markers kept) into out. Every rewritten
// span keeps its newlines, so the compiler reports the user's files and
// lines. On failure returns false and errors holds one
// "FILE:LINE: error: ..." line per construct it cannot translate.
bool translate(const std::string& in, std::string& out, std::string& errors);

}  // namespace kylcu_translate
