// A small program of this build for the child_process tests: prints its arguments
// and $CHILD_NOTE on one line, then exits with the status given as its first
// argument; with "wait" as its first argument it waits for a signal instead.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  for (int i = 1; i < argc; ++i) std::printf("%s ", argv[i]);
  const char* note = std::getenv("CHILD_NOTE");
  std::printf("note=%s\n", note != nullptr ? note : "");
  if (argc > 1 && std::strcmp(argv[1], "wait") == 0) {
    for (;;) pause();
  }
  return argc > 1 ? std::atoi(argv[1]) : 0;
}
