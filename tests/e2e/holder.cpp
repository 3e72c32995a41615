// A test tool for the Windows build: holds a file open as another program
// would, until told to let go. `holder R|RW|RWD file` opens the file for
// reading, sharing reading, reading and writing, or reading, writing and
// deleting; writes "held" and a line end to standard output; and closes the
// file when standard input ends or gives a line. It exits with 1, having
// written nothing, when the file cannot be opened.
#include <windows.h>

#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  DWORD share = 0;
  if (std::strcmp(argv[1], "R") == 0) {
    share = FILE_SHARE_READ;
  } else if (std::strcmp(argv[1], "RW") == 0) {
    share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  } else if (std::strcmp(argv[1], "RWD") == 0) {
    share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  } else {
    return 2;
  }
  HANDLE file = CreateFileA(argv[2], GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  DWORD done = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "held\r\n", 6, &done, nullptr);
  char byte = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &done, nullptr) && done == 1 && byte != '\n') {
  }
  CloseHandle(file);
  return 0;
}
