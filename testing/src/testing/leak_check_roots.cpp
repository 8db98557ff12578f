// The leak check at the exit of every test process scans each module's writable data for pointers
// into the heap. The data section of a test binary is mostly the sanitizers' own records (one per
// undefined-behaviour check, each padded and described for the address sanitizer): about 90 MB
// that can hold no heap pointer, read again at each exit. Test binaries therefore give the leak
// check their writable data as root regions themselves, without that section. Leaving a range out
// can only make a block look leaked, never hide a leak.
#include <link.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>

// Where the linker put the program's initialised data.
extern "C" char __data_start[];
extern "C" char _edata[];

namespace {

void register_leak_root(std::uintptr_t begin, std::uintptr_t end) {
  if (end > begin) __lsan_register_root_region(reinterpret_cast<void*>(begin), end - begin);
}

int register_writable_segments(dl_phdr_info* module, std::size_t, void*) {
  // The sanitizer runtime's data holds the allocator's own bookkeeping, which reaches every block:
  // the leak check never scans it.
  const char* name = module->dlpi_name == nullptr ? "" : module->dlpi_name;
  if (std::strstr(name, "libasan") != nullptr) return 0;
  const bool program = name[0] == '\0';
  const auto data_begin = reinterpret_cast<std::uintptr_t>(__data_start);
  const auto data_end = reinterpret_cast<std::uintptr_t>(_edata);
  for (int i = 0; i < module->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = module->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) == 0) continue;
    const std::uintptr_t begin = module->dlpi_addr + segment.p_vaddr;
    const std::uintptr_t end = begin + segment.p_memsz;
    if (program && begin <= data_begin && data_end <= end) {
      register_leak_root(begin, data_begin);
      register_leak_root(data_end, end);
    } else {
      register_leak_root(begin, end);
    }
  }
  return 0;
}

void register_leak_roots() { dl_iterate_phdr(register_writable_segments, nullptr); }

// At exit, when every module loaded since the start (the HTTP library loads its TLS libraries on
// the first request) is there too. The leak check was set up before any static object, so it
// runs after this.
[[maybe_unused]] const int kLeakRootsAtExit = std::atexit(register_leak_roots);

}  // namespace

// The leak check takes its roots from the regions above instead of every module's data.
extern "C" const char* __lsan_default_options() { return "use_globals=0"; }
#endif

// Named by the test binaries' link, so that this file is part of every one of them.
extern "C" void dravon_testing_leak_check_roots() {}
