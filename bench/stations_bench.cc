// Stations benchmark: N palquin programs at once (N = 1, 2, 4 by default), each a station
// of network kind 2 with its own station number, each merging a database of its own into
// one master. For each N it reports the contacts added per second, the write-lock cycles
// per second (one lock and unlock of the master's write lock each; counted by the
// programs themselves, DORVIK_LOCK_COUNTS), the tries refused, how far
// apart the stations ended, and the peak resident memory of the largest station (wait4).
// Afterwards the master must check sound and hold every contact.
//
//   stations_bench [--dir DIRECTORY] [--contacts M] [--palquin PATH] [N ...]
//                  (default: /tmp, 2000 contacts per station, the palquin of this build)
//
// The databases to merge are made first (nubrix and zemtro, not timed), and the master is
// made with one contact, so that no station has to make it.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/test_support.h"  // (before shared_use_support.h, which uses it)
#include "testing/shared_use_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using dorvik::shared_use::Programs;

const Programs kPrograms{DORVIK_ZEMTRO_PATH, DORVIK_PALQUIN_PATH, DORVIK_TOOL_PATH,
                         DORVIK_NUBRIX_PATH};

struct Station {
  pid_t pid = -1;
  int status = 0;
  double ended = 0;  // seconds after the start
  long peak_kib = 0;
  double cpu_seconds = 0;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The counts a station wrote at its end: "palquin: station S: W write locks, R refused".
// False when it wrote none (a palquin built before the counts).
bool ReadCounts(const std::string& text, long long* locks, long long* refused) {
  size_t at = text.find(": station ");
  if (at == std::string::npos) return false;
  // ": station S: W write locks, R refused"
  const char* p = text.c_str() + at + std::strlen(": station ");
  char* end = nullptr;
  std::strtol(p, &end, 10);
  if (end == p || std::strncmp(end, ": ", 2) != 0) return false;
  p = end + 2;
  long long w = std::strtoll(p, &end, 10);
  if (end == p || std::strncmp(end, " write locks, ", 14) != 0) return false;
  p = end + 14;
  long long r = std::strtoll(p, &end, 10);
  if (end == p || std::strncmp(end, " refused", 8) != 0) return false;
  *locks += w;
  *refused += r;
  return true;
}

// A whole number from lowest to highest, or 0.
int WholeNumber(const char* text, int lowest, int highest) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < lowest || value > highest) return 0;
  return static_cast<int>(value);
}

pid_t Start(const std::string& palquin, const std::string& dir, int station,
            const std::string& merge) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (::chdir(dir.c_str()) != 0) ::_exit(120);
  std::string tag = "station";
  tag += std::to_string(station);
  int out = ::open((tag + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int err = ::open((tag + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int in = ::open("/dev/null", O_RDONLY);
  if (out < 0 || err < 0 || in < 0) ::_exit(121);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  ::setenv("DORVIK_NETWORK", "2", 1);
  ::setenv("DORVIK_STATION", std::to_string(station).c_str(), 1);
  ::setenv("DORVIK_LOCK_COUNTS", "1", 1);
  ::unsetenv("DORVIK_WAIT_SECONDS");
  ::execl(palquin.c_str(), palquin.c_str(), "MASTER", merge.c_str(), nullptr);
  ::_exit(127);
}

std::string MergeName(int station) {
  std::string name = "S";
  name += std::to_string(station);
  return name;
}

bool Run(const std::string& palquin, const std::string& dir, int stations, int contacts) {
  for (int s = 1; s <= stations; ++s) {
    // (Texts are appended: GCC 12 warns falsely of a text put in front of a temporary.)
    const std::string name = MergeName(s);
    std::string run = "R";
    run += std::to_string(s);
    run += 'X';
    if (!dorvik::shared_use::MakeDatabase(kPrograms, dir, name, run, contacts)) {
      std::fprintf(stderr, "stations_bench: cannot make %s in %s\n", name.c_str(), dir.c_str());
      return false;
    }
  }
  if (!dorvik::shared_use::MakeDatabase(kPrograms, dir, "MASTER", "M", 1)) return false;
  ::sync();
  std::vector<Station> running(static_cast<size_t>(stations));
  const Clock::time_point start = Clock::now();
  for (int s = 1; s <= stations; ++s) {
    running[static_cast<size_t>(s - 1)].pid = Start(palquin, dir, s, MergeName(s));
  }
  for (int left = stations; left > 0; --left) {
    int status = 0;
    struct rusage usage {};
    pid_t pid = ::wait4(-1, &status, 0, &usage);
    for (Station& station : running) {
      if (station.pid != pid) continue;
      station.status = status;
      station.ended = std::chrono::duration<double>(Clock::now() - start).count();
      station.peak_kib = usage.ru_maxrss;
      station.cpu_seconds =
          static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
          static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
  }
  bool ok = true;
  double first = 1e30;
  double last = 0;
  long peak_kib = 0;
  double cpu = 0;
  long long locks = 0;
  long long refused = 0;
  bool counted = true;
  for (int s = 1; s <= stations; ++s) {
    const Station& station = running[static_cast<size_t>(s - 1)];
    std::string tag = dir;
    tag += "/station";
    tag += std::to_string(s);
    if (!WIFEXITED(station.status) || WEXITSTATUS(station.status) != 0) {
      std::fprintf(stderr, "stations_bench: station %d ended with status %d:\n%s\n", s,
                   station.status, ReadFile(tag + ".err").c_str());
      ok = false;
    }
    counted = ReadCounts(ReadFile(tag + ".err"), &locks, &refused) && counted;
    first = std::min(first, station.ended);
    last = std::max(last, station.ended);
    peak_kib = std::max(peak_kib, station.peak_kib);
    cpu += station.cpu_seconds;
  }
  const int added = stations * contacts;
  dorvik::shared_use::Finished count =
      dorvik::shared_use::RunToEnd(kPrograms.dorvik, dir, {"count", "MASTER"});
  dorvik::shared_use::Finished check =
      dorvik::shared_use::RunToEnd(kPrograms.dorvik, dir, {"check", "MASTER"});
  std::string expected = "records: ";
  expected += std::to_string(added + 1);
  expected += '\n';
  const bool whole = count.code == 0 && count.out == expected;
  ok = ok && whole && check.code == 0;
  if (!whole) std::fprintf(stderr, "stations_bench: master: %s", count.out.c_str());
  char cycles[32] = "-";
  if (counted) std::snprintf(cycles, sizeof cycles, "%.0f", static_cast<double>(locks) / last);
  std::printf(
      "| %8d | %9d | %7.2f | %10.0f | %11s | %9lld | %7lld | %11.2f | %6.2f | %8.1f | %s |\n",
      stations, added, last, added / last, cycles, counted ? locks : -1LL, counted ? refused : -1LL,
      first / last, cpu, static_cast<double>(peak_kib) / 1024, ok ? "sound" : "FAILED");
  std::fflush(stdout);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string directory = "/tmp";
  std::string palquin = kPrograms.palquin;
  int contacts = 2000;
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--dir" && i + 1 < argc) {
      directory = argv[++i];
    } else if (arg == "--contacts" && i + 1 < argc && WholeNumber(argv[i + 1], 1, 10000000) > 0) {
      contacts = WholeNumber(argv[++i], 1, 10000000);
    } else if (arg == "--palquin" && i + 1 < argc) {
      palquin = argv[++i];
    } else if (WholeNumber(argv[i], 1, 50) > 0) {
      counts.push_back(WholeNumber(argv[i], 1, 50));
    } else {
      std::fprintf(stderr,
                   "usage: stations_bench [--dir DIRECTORY] [--contacts M] [--palquin PATH] "
                   "[N ...]   (N: 1..50 stations)\n");
      return 1;
    }
  }
  if (counts.empty()) counts = {1, 2, 4};
  std::printf(
      "| stations | contacts  | seconds | contacts/s | lock cycles/s | lock cycles | refused |"
      " first/last end | cpu s | peak MiB | master |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
  std::fflush(stdout);
  bool ok = true;
  for (int n : counts) {
    const std::string work =
        directory + "/stations_bench." + std::to_string(::getpid()) + "." + std::to_string(n);
    if (::mkdir(work.c_str(), 0755) != 0) {
      std::fprintf(stderr, "stations_bench: cannot make %s\n", work.c_str());
      return 1;
    }
    const bool run = Run(palquin, work, n, contacts);
    ok = run && ok;
    if (run) {
      // A failed run keeps its folder, with every station's output, for a look.
      std::error_code error;
      std::filesystem::remove_all(work, error);
      if (error) ok = false;
    } else {
      std::fprintf(stderr, "stations_bench: the files of the failed run are in %s\n", work.c_str());
    }
  }
  return ok ? 0 : 1;
}
