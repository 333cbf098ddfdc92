// Runs one command as a child process and prints its wall time, its peak resident memory
// (from wait4) and its exit code, for bench/scale:
//
//   scale_run [--address-space BYTES] STDOUT_FILE -- PROGRAM [ARGUMENTS ...]
//
// prints "SECONDS PEAK_KIB EXIT_CODE" on one line. The child's standard output goes to
// STDOUT_FILE (/dev/null to drop it), its standard input is /dev/null and its error
// output is left as it is; --address-space limits its virtual memory (RLIMIT_AS). A
// child ended by a signal has the exit code 128 + signal.
//
// The tests use it too: Linux counts the memory of the process that started a program
// in that program's peak (the peak of the process image it replaced), so a large test
// process starts the program through this small one to measure the program alone.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
  long long address_space = 0;
  if (argc > 2 && std::string_view(argv[1]) == "--address-space") {
    char* end = nullptr;
    address_space = std::strtoll(argv[2], &end, 10);
    if (end == argv[2] || *end != '\0' || address_space <= 0) {
      std::fprintf(stderr, "scale_run: --address-space wants a number of bytes\n");
      return 2;
    }
    argc -= 2;
    argv += 2;
  }
  if (argc < 4 || std::string_view(argv[2]) != "--") {
    std::fprintf(
        stderr,
        "usage: scale_run [--address-space BYTES] STDOUT_FILE -- PROGRAM [ARGUMENTS ...]\n");
    return 2;
  }
  std::vector<char*> args(argv + 3, argv + argc);
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child < 0) {
    std::perror("scale_run: fork");
    return 2;
  }
  if (child == 0) {
    const int out = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0 || dup2(out, 1) < 0 || dup2(in, 0) < 0) _exit(127);
    if (address_space > 0) {
      const rlimit limit{static_cast<rlim_t>(address_space), static_cast<rlim_t>(address_space)};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
    }
    execvp(args[0], args.data());
    std::perror("scale_run: exec");
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) {
    std::perror("scale_run: wait4");
    return 2;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("%.3f %ld %d\n", seconds, usage.ru_maxrss, code);
  return 0;
}
