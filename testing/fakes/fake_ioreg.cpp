// A stand-in for the macOS registry dump. Answers only the platform-device query the runner makes,
// with a fixed device record whose identity line carries surrounding blanks and a CRLF ending;
// any other command line exits 64.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 4 || std::strcmp(argv[1], "-rd1") != 0 || std::strcmp(argv[2], "-c") != 0 ||
      std::strcmp(argv[3], "IOPlatformExpertDevice") != 0) {
    return 64;
  }
  std::fputs(
      "+-o TestBoard  <class IOPlatformExpertDevice, registered, matched, active>\n"
      "  {\n"
      "    \"IOPlatformSerialNumber\" = \"TESTSERIAL01\"\n"
      "    \"IOPlatformUUID\" = \"1B2C3D4E-0000-4000-8000-0123456789AB\"  \r\n"
      "    \"model\" = <\"TestModel1,1\">\n"
      "  }\n",
      stdout);
  return 0;
}
