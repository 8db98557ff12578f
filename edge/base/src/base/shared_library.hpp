#pragma once

#include <dlfcn.h>

// Libraries loaded on first use (libcurl, libcrypto) rather than linked: their functions are
// looked up by name once the library is open.
namespace dravon::shared_library {

// Resolves one symbol of a library opened with dlopen into a function pointer of the declared
// type; false when it is missing.
template <typename Pointer>
[[nodiscard]] bool resolve(void* library, const char* name, Pointer& out) {
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) return false;
  out = reinterpret_cast<Pointer>(symbol);
  return true;
}

}  // namespace dravon::shared_library
