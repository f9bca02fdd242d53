// A tiny program the process tests start for real. Its arguments are steps, run in order:
//   --out TEXT    writes TEXT and a line break to standard output
//   --err TEXT    writes TEXT and a line break to standard error
//   --args        writes each of its arguments in brackets on one line
//   --env NAME    writes the value of an environment variable
//   --cwd         writes the working folder
//   --sleep MS    sleeps
//   --exit N      ends with exit code N (the default is 0)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <unistd.h>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    if (step == "--out") {
      std::printf("%s\n", value);
      ++i;
    } else if (step == "--err") {
      std::fprintf(stderr, "%s\n", value);
      ++i;
    } else if (step == "--args") {
      for (int j = 1; j < argc; ++j) std::printf("[%s]", argv[j]);
      std::printf("\n");
    } else if (step == "--env") {
      const char* v = std::getenv(value);
      std::printf("%s\n", v ? v : "");
      ++i;
    } else if (step == "--cwd") {
      char buffer[4096];
      std::printf("%s\n", ::getcwd(buffer, sizeof buffer) ? buffer : "");
    } else if (step == "--sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(value)));
      ++i;
    } else if (step == "--exit") {
      std::fflush(stdout);
      return std::atoi(value);
    }
    std::fflush(stdout);
  }
  return 0;
}
