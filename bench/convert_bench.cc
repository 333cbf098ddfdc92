// Conversion benchmark: zemtro against SQLite on the same source databases.
//
//   convert_bench [--dir DIRECTORY] [--save-limit SECONDS] [--repeat R] [N ...]
//                 (default N: 10000 100000 1000000; R: 3)
//   convert_bench --source-only N NAME     writes only the source NAME.DAT / NAME.IXN of N
//                                          contacts that the timed runs use
//
// For each N it writes a CSV of N made-up contacts (names, first names, companies,
// streets, cities, postal codes, phone texts; names in random order) and turns it into a
// NUBRIX source with `nubrix make` (not timed). Then each of these runs as a child
// process, timed from its start to its end, with its peak resident memory taken from
// wait4:
//
//   zemtro          zemtro SOURCE CONTACTS
//   zemtro /S       zemtro SOURCE CONTACTS /S, only where the rate measured at a smaller
//                   N says it ends within --save-limit seconds (default 300)
//   sqlite FULL     this program as a child: reads the same source in index order through
//   sqlite OFF      the converter's reader and record mapping, and inserts every contact
//                   into one SQLite table with five indexes, one per contact key (the
//                   same key texts as zemtro's keys 1..5), a commit every 256 rows;
//                   PRAGMA synchronous=FULL or OFF, everything else SQLite's defaults
//   read only       the same child without a database: what reading, mapping and making
//                   the key texts cost on their own
//
// Every run is made R times, the runs of one size taking turns; the table shows the
// median time, the fastest and slowest, and the CPU time (user and system) and memory of
// the median run. The database files of each run are removed after it; the page cache is
// synced (sync) before every timed run so that one run's write-back does not land on the
// next.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "apps/converter/record_mapping.h"
#include "contacts/contact_keys.h"
#include "contacts/contact_record.h"
#include "source/source_database.h"
#include "testing/made_up_contacts.h"

namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------
// The SQLite child (and the read-only child)

struct ContactColumn {
  const char* name;
  size_t offset;  // of the length byte in the contact record
  size_t capacity;
};
// The text fields the converter fills, as they stand in the contact record.
constexpr ContactColumn kContactColumns[] = {
    {"title", 4, 15},    {"last_name", 20, 25}, {"first_name", 46, 25}, {"company", 72, 40},
    {"street", 113, 35}, {"street2", 149, 35},  {"city", 185, 25},      {"state", 211, 2},
    {"postal", 214, 10}, {"phone", 225, 12},    {"ext", 238, 4},
};
constexpr size_t kFlagsOffset = 347;

bool Exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::fprintf(stderr, "convert_bench: sqlite: %s: %s\n", sql.c_str(),
                 message != nullptr ? message : "?");
    sqlite3_free(message);
    return false;
  }
  return true;
}

// Reads the source in index order, maps every record as the converter does and, unless
// database is empty, inserts it with its five key texts. Returns the exit code.
int SqliteChild(const std::string& source, const std::string& database, const std::string& sync) {
  dorvik::SourceLibraryStartup();
  if (!dorvik::OpenSourceDatabase(source, dorvik::SourceAccess::kReadOnly)) {
    std::fprintf(stderr, "convert_bench: cannot open the source %s\n", source.c_str());
    return 2;
  }
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  if (!database.empty()) {
    if (sqlite3_open(database.c_str(), &db) != SQLITE_OK) {
      std::fprintf(stderr, "convert_bench: cannot open %s\n", database.c_str());
      return 2;
    }
    std::string columns;
    std::string values;
    for (const ContactColumn& column : kContactColumns) {
      columns += std::string(column.name) + " TEXT, ";
    }
    std::string sql = "CREATE TABLE contacts(" + columns +
                      "flags TEXT, date1 INTEGER, date2 INTEGER, key1 BLOB, key2 BLOB, "
                      "key3 BLOB, key4 BLOB, key5 BLOB)";
    if (!Exec(db, "PRAGMA synchronous=" + sync) || !Exec(db, sql)) return 2;
    for (int k = 1; k <= 5; ++k) {
      std::string key = "key" + std::to_string(k);
      if (!Exec(db, "CREATE INDEX contacts_" + key + " ON contacts(" + key + ")")) return 2;
    }
    std::string marks;
    for (int i = 0; i < 19; ++i) marks += i == 0 ? "?" : ", ?";
    if (sqlite3_prepare_v2(db, ("INSERT INTO contacts VALUES(" + marks + ")").c_str(), -1, &insert,
                           nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "convert_bench: prepare: %s\n", sqlite3_errmsg(db));
      return 2;
    }
    if (!Exec(db, "BEGIN")) return 2;
  }
  dorvik::ContactRecord contact(dorvik::kConverterRecordSize);
  dorvik::ResetContactRecord(contact);
  dorvik::SourceRecordBuffer record{};
  std::string keys[5];
  int64_t rows = 0;
  size_t key_bytes = 0;
  while (dorvik::ReadNextSource(record)) {
    dorvik::ConvertedFields(record, contact);
    for (int k = 0; k < 5; ++k) keys[k] = dorvik::ContactKey(contact, k + 1);
    ++rows;
    if (insert == nullptr) {
      for (const std::string& key : keys) key_bytes += key.size();
      continue;
    }
    const uint8_t* bytes = contact.bytes().data();
    int at = 1;
    for (const ContactColumn& column : kContactColumns) {
      size_t length = std::min<size_t>(bytes[column.offset], column.capacity);
      sqlite3_bind_text(insert, at++, reinterpret_cast<const char*>(bytes + column.offset + 1),
                        static_cast<int>(length), SQLITE_STATIC);
    }
    sqlite3_bind_text(insert, at++, reinterpret_cast<const char*>(bytes + kFlagsOffset), 5,
                      SQLITE_STATIC);
    sqlite3_bind_int(insert, at++, contact.Date1());
    sqlite3_bind_int(insert, at++, contact.Date2());
    for (const std::string& key : keys) {
      sqlite3_bind_blob(insert, at++, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    }
    if (sqlite3_step(insert) != SQLITE_DONE) {
      std::fprintf(stderr, "convert_bench: insert: %s\n", sqlite3_errmsg(db));
      return 2;
    }
    sqlite3_reset(insert);
    if (rows % 256 == 0 && !(Exec(db, "COMMIT") && Exec(db, "BEGIN"))) return 2;
  }
  if (db != nullptr) {
    sqlite3_finalize(insert);
    if (!Exec(db, "COMMIT")) return 2;
    if (sqlite3_close(db) != SQLITE_OK) return 2;
  }
  // The count goes to standard output, where the parent checks it; the key bytes keep
  // the read-only run from being optimised away.
  std::printf("Total records processed: %lld (%zu)\n", static_cast<long long>(rows), key_bytes);
  return 0;
}

// ---------------------------------------------------------------------------------------
// The parent

struct Result {
  bool ok = false;
  double seconds = 0;
  double cpu_seconds = 0;  // user and system
  long peak_kib = 0;
  double disk_mib = 0;
};

// Runs argv with standard output to output_path; times it from fork to its end.
Result RunChild(const std::vector<std::string>& argv, const std::string& output_path) {
  Result result;
  std::vector<char*> pointers;
  for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  ::sync();
  Clock::time_point start = Clock::now();
  pid_t pid = ::fork();
  if (pid < 0) return result;
  if (pid == 0) {
    int fd = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) ::_exit(127);
    ::close(fd);
    ::execv(pointers[0], pointers.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) return result;
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  result.peak_kib = usage.ru_maxrss;
  result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!result.ok) {
    std::fprintf(stderr, "convert_bench: %s ended with status %d\n", argv[0].c_str(), status);
  }
  return result;
}

bool OutputReports(const std::string& output_path, int n,
                   const std::string& lead = "Total records processed: ") {
  std::ifstream in(output_path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string expected = lead + std::to_string(n);
  size_t at = text.str().find(expected);
  if (at == std::string::npos) return false;
  char next = at + expected.size() < text.str().size() ? text.str()[at + expected.size()] : ' ';
  return next < '0' || next > '9';
}

double FileMib(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<double>(info.st_size) / (1 << 20) : 0;
}

void RemoveFiles(const std::string& base, std::initializer_list<const char*> extensions) {
  for (const char* extension : extensions) std::remove((base + extension).c_str());
}

std::string SelfPath() {
  char buffer[4096];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// The median of the repeated runs (of an even number, the slower of the middle two), and
// the fastest and slowest time.
struct Row {
  int n;
  std::string what;
  Result result;
  double fastest = 0;
  double slowest = 0;
};

void PrintRow(const Row& row) {
  char range[48];
  std::snprintf(range, sizeof range, "%.2f-%.2f", row.fastest, row.slowest);
  std::printf("| %10d | %-12s | %8.2f | %13s | %8.2f | %10.0f | %10.2f | %8.1f | %8.1f |\n", row.n,
              row.what.c_str(), row.result.seconds, range, row.result.cpu_seconds,
              row.n / row.result.seconds, row.result.seconds * 1e6 / row.n,
              static_cast<double>(row.result.peak_kib) / 1024, row.result.disk_mib);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "--sqlite-child") {
    return SqliteChild(argv[2], argv[3], argv[4]);
  }
  if (argc == 4 && std::string_view(argv[1]) == "--source-only") {
    // The source alone, as the timed runs get it, for profiling zemtro by hand.
    int n = std::stoi(argv[2]);
    std::string csv = std::string(argv[3]) + ".csv";
    if (n <= 0 || !dorvik::testing::WriteMadeUpContactsCsv(csv, n, dorvik::testing::MadeUpSeed(n)))
      return 1;
    Result make = RunChild({DORVIK_NUBRIX_PATH, "make", argv[3], csv}, "/dev/null");
    std::remove(csv.c_str());
    return make.ok ? 0 : 1;
  }
  std::string directory = "/tmp";
  double save_limit = 300;
  int repeat = 3;
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--dir" && i + 1 < argc) {
      directory = argv[++i];
    } else if (arg == "--save-limit" && i + 1 < argc) {
      save_limit = std::stod(argv[++i]);
    } else if (arg == "--repeat" && i + 1 < argc) {
      repeat = std::max(1, std::stoi(argv[++i]));
    } else if (!arg.empty() && arg[0] >= '1' && arg[0] <= '9') {
      sizes.push_back(std::stoi(argv[i]));
    } else {
      std::fprintf(stderr,
                   "usage: convert_bench [--dir DIRECTORY] [--save-limit SECONDS] [--repeat R] "
                   "[N ...]\n");
      return 1;
    }
  }
  if (sizes.empty()) sizes = {10000, 100000, 1000000};
  const std::string self = SelfPath();
  const std::string work = directory + "/convert_bench." + std::to_string(::getpid());
  if (::mkdir(work.c_str(), 0755) != 0) {
    std::fprintf(stderr, "convert_bench: cannot make %s\n", work.c_str());
    return 1;
  }
  const std::string output = work + "/output.txt";
  std::printf(
      "| contacts N | run          | seconds  | range s       | cpu s    | contacts/s |"
      " us/contact | peak MiB | disk MiB |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  std::fflush(stdout);
  std::vector<Row> rows;
  std::optional<double> save_rate;  // contacts per second of the last /S run
  bool failed = false;
  for (int n : sizes) {
    const std::string csv = work + "/contacts.csv";
    const std::string source = work + "/SOURCE";
    Clock::time_point made = Clock::now();
    if (!dorvik::testing::WriteMadeUpContactsCsv(csv, n, dorvik::testing::MadeUpSeed(n))) {
      std::fprintf(stderr, "convert_bench: cannot write %s\n", csv.c_str());
      return 1;
    }
    Result make = RunChild({DORVIK_NUBRIX_PATH, "make", source, csv}, output);
    std::remove(csv.c_str());
    if (!make.ok) return 1;
    std::fprintf(stderr, "convert_bench: source of %d contacts made in %.1f s\n", n,
                 std::chrono::duration<double>(Clock::now() - made).count());

    std::map<std::string, std::vector<Result>> runs;
    std::vector<std::string> order;
    auto measure = [&](const std::string& what, const std::vector<std::string>& command,
                       const std::string& base, std::initializer_list<const char*> extensions,
                       int reported = 0, const std::string& lead = "Total records processed: ") {
      if (failed) return;
      Result result = RunChild(command, output);
      if (reported == 0) reported = n;
      if (result.ok && !OutputReports(output, reported, lead)) {
        std::fprintf(stderr, "convert_bench: %s did not report %d records\n", what.c_str(), n);
        result.ok = false;
      }
      for (const char* extension : extensions) result.disk_mib += FileMib(base + extension);
      RemoveFiles(base, extensions);
      if (!result.ok) {
        failed = true;
        return;
      }
      if (runs[what].empty()) order.push_back(what);
      runs[what].push_back(result);
    };
    const std::string contacts = work + "/CONTACTS";
    const std::string database = work + "/contacts.sqlite";
    const bool save_mode = !save_rate || n / *save_rate <= save_limit;
    if (!save_mode) {
      std::fprintf(stderr,
                   "convert_bench: zemtro /S at %d skipped: %.0f s expected at %.0f contacts/s, "
                   "over the limit of %.0f s\n",
                   n, n / *save_rate, *save_rate, save_limit);
    }
    // The runs of one size take turns, so that a slow spell of the machine does not fall
    // on one program only.
    for (int round = 0; round < repeat; ++round) {
      measure("zemtro", {DORVIK_ZEMTRO_PATH, source, contacts}, contacts, {".DAT", ".IX", ".DIA"});
      measure("sqlite OFF", {self, "--sqlite-child", source, database, "OFF"}, database,
              {"", "-journal"});
      measure("sqlite FULL", {self, "--sqlite-child", source, database, "FULL"}, database,
              {"", "-journal"});
      if (save_mode) {
        measure("zemtro /S", {DORVIK_ZEMTRO_PATH, source, contacts, "/S"}, contacts,
                {".DAT", ".IX", ".DIA"});
      }
      measure("read only", {self, "--sqlite-child", source, "", "OFF"}, source, {});
      if (n <= 500000) {
        // palquin: two databases of n contacts (the source converted twice, not timed)
        // merged into an empty master; its rate counts the 2n contacts it adds.
        const std::string first = work + "/FIRST";
        const std::string second = work + "/SECOND";
        const std::string master = work + "/MASTER";
        if (!RunChild({DORVIK_ZEMTRO_PATH, source, first}, output).ok ||
            !RunChild({DORVIK_ZEMTRO_PATH, source, second}, output).ok) {
          failed = true;
        }
        measure("palquin", {DORVIK_PALQUIN_PATH, master, first, second}, master,
                {".DAT", ".IX", ".DIA"}, 2 * n, "Master database contains ");
        RemoveFiles(first, {".DAT", ".IX", ".DIA"});
        RemoveFiles(second, {".DAT", ".IX", ".DIA"});
      }
    }
    for (const std::string& what : order) {
      std::vector<Result>& results = runs[what];
      std::sort(results.begin(), results.end(),
                [](const Result& a, const Result& b) { return a.seconds < b.seconds; });
      Row row{n, what, results[results.size() / 2], results.front().seconds,
              results.back().seconds};
      PrintRow(row);
      rows.push_back(row);
      if (what == "zemtro /S") save_rate = n / row.result.seconds;
      if (what == "palquin") {
        std::printf("           (palquin adds %d contacts: %.0f contacts/s)\n", 2 * n,
                    2 * n / row.result.seconds);
      }
    }
    RemoveFiles(source, {".DAT", ".IXN"});
    if (failed) break;
  }
  std::remove(output.c_str());
  ::rmdir(work.c_str());

  // Ratios at each size, and the growth of cost per contact from the smallest size to the
  // largest.
  auto find = [&](int n, const std::string& what) -> const Row* {
    for (const Row& row : rows) {
      if (row.n == n && row.what == what) return &row;
    }
    return nullptr;
  };
  std::printf(
      "\n| contacts N | zemtro / sqlite FULL | zemtro / sqlite OFF | zemtro /S / sqlite FULL |\n");
  std::printf("|---|---|---|---|\n");
  for (int n : sizes) {
    const Row* zemtro = find(n, "zemtro");
    const Row* save = find(n, "zemtro /S");
    const Row* full = find(n, "sqlite FULL");
    const Row* off = find(n, "sqlite OFF");
    auto ratio = [](const Row* a, const Row* b) {
      char text[32] = "-";
      if (a != nullptr && b != nullptr) {
        std::snprintf(text, sizeof text, "%.2f", b->result.seconds / a->result.seconds);
      }
      return std::string(text);
    };
    std::printf("| %10d | %20s | %19s | %23s |\n", n, ratio(zemtro, full).c_str(),
                ratio(zemtro, off).c_str(), ratio(save, full).c_str());
  }
  if (sizes.size() > 1) {
    int low = sizes.front();
    std::printf("\n| run          | cost per contact at N / at %d |\n|---|---|\n", low);
    for (const char* what : {"zemtro", "zemtro /S", "sqlite FULL", "sqlite OFF", "read only"}) {
      const Row* first = find(low, what);
      if (first == nullptr) continue;
      std::string growth;
      for (int n : sizes) {
        const Row* row = find(n, what);
        if (row == nullptr || n == low) continue;
        char text[64];
        std::snprintf(text, sizeof text, "%s%d: %.2f", growth.empty() ? "" : ", ", n,
                      (row->result.seconds / n) / (first->result.seconds / low));
        growth += text;
      }
      std::printf("| %-12s | %s |\n", what, growth.c_str());
    }
  }
  return failed ? 1 : 0;
}
