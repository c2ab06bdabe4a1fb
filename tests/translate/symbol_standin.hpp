// The registration of device variables that the translation step writes,
// for a runtime that does not offer it yet: the variables then work as
// plain globals, and the programs that have them compile.
#pragma once

namespace kylcu_cpurt {

enum class symbol_kind { device, constant, managed };

struct symbol_entry {
  template <class T>
  symbol_entry(T&, const char*, symbol_kind) {}
};

}  // namespace kylcu_cpurt
