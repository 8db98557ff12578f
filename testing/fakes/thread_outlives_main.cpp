// A process whose first thread ends at once while a second one runs on until standard input
// closes; the process then exits with status 0.
#include <pthread.h>
#include <unistd.h>

namespace {

void* read_to_the_end(void*) {
  char byte = 0;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  return nullptr;
}

}  // namespace

int main() {
  pthread_t reader{};
  if (::pthread_create(&reader, nullptr, read_to_the_end, nullptr) != 0) return 1;
  ::pthread_exit(nullptr);
}
