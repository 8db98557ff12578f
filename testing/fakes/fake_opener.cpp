// A stand-in for the desktop's URL opener (`open`, `xdg-open`). It keeps its state in the
// directory it lives in: each call appends its arguments (separated by single spaces) and a
// newline to `opened.urls`, written whole and then renamed into place so a reader never sees half
// a line; a file `opener-exit` holds an exit code to answer with instead of 0.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const fs::path dir = fs::read_symlink("/proc/self/exe").parent_path();
  const fs::path urls = dir / "opened.urls";
  std::stringstream text;
  {
    // Streaming an unopened file would leave `text` failed.
    if (std::ifstream previous(urls, std::ios::binary); previous) text << previous.rdbuf();
  }
  for (int i = 1; i < argc; ++i) text << (i > 1 ? " " : "") << argv[i];
  text << "\n";
  const fs::path partial = dir / ("opened.urls." + std::to_string(::getpid()));
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << text.str();
  }
  fs::rename(partial, urls);
  std::ifstream code(dir / "opener-exit");
  int exit_code = 0;
  if (code >> exit_code) return exit_code;
  return 0;
}
