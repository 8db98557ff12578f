#pragma once

#include <string_view>

// The system libraries the program opens on first use instead of linking them, named per
// platform in this one place. Both tables are visible on every platform so that each can be
// checked anywhere; the active one is chosen below.
namespace dravon::os {

struct SystemLibraries {
  // libcurl, for every HTTP exchange.
  std::string_view curl;
  // libcrypto, for the digests and for declining OpenSSL's error texts before libcurl starts.
  // Empty: the digests come from the system's own CommonCrypto, part of the C library.
  std::string_view crypto;
};

// On Linux a leaf name is searched as the loader searches for a linked library (the cache and the
// system directories, never the working directory), so the sonames stand.
inline constexpr SystemLibraries kLinuxLibraries = {.curl = "libcurl.so.4",
                                                    .crypto = "libcrypto.so.3"};

// macOS's dlopen looks for a leaf name in $LD_LIBRARY_PATH, $DYLD_LIBRARY_PATH and the working
// directory before the system's own, so a checkout carrying a library of that name would be
// loaded: only absolute paths here. The system ships no libcrypto for programs to use.
inline constexpr SystemLibraries kMacLibraries = {.curl = "/usr/lib/libcurl.4.dylib", .crypto = ""};

#ifdef __APPLE__
inline constexpr const SystemLibraries& kSystemLibraries = kMacLibraries;
#else
inline constexpr const SystemLibraries& kSystemLibraries = kLinuxLibraries;
#endif

}  // namespace dravon::os
