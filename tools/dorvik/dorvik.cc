#include "tools/dorvik/dorvik.h"

#include <map>
#include <string>
#include <vector>

#include "apps/common/doors.h"
#include "contacts/contact_database.h"
#include "platform/program_output.h"
#include "tools/dorvik/dorvik_commands.h"

namespace dorvik {
namespace {

using tool::CommandLine;
using tool::Error;

const char kHelp[] =
    "Usage: dorvik COMMAND DATABASE [options]\n"
    "       dorvik COMMAND --help\n"
    "       dorvik --help | -h | --version\n"
    "\n"
    "Looks inside, checks, exports and repairs a Dorvik contact database: DATABASE.DAT\n"
    "(data file), DATABASE.IX (index file) and DATABASE.DIA (journal and dialog file).\n"
    "DATABASE may be given with or without an extension; names are found without regard\n"
    "to letter case.\n"
    "\n"
    "Commands:\n"
    "  info         the data header, each key's header, file sizes and the dialog file\n"
    "  count        records in use (--keys: entries per key)\n"
    "  check        the integrity of the files and of every contact's keys and chain\n"
    "  export       every contact as CSV or JSON lines\n"
    "  keys N       the entries of key N in order\n"
    "  rebuild      makes the index file anew from the data file\n"
    "  reorganise   rewrites the data file without free sections, then the index file\n"
    "\n"
    "info, count, check, export and keys open the database read-only and never change a\n"
    "byte of it, not even the modified mark of a database that was not closed properly.\n"
    "They refuse a database that another program has open, which may be changing it;\n"
    "--force reads its files as they stand.\n"
    "\n"
    "Data is written to standard output, messages to standard error. Progress (rebuild,\n"
    "reorganise, export, check) is shown on standard error when it is a terminal;\n"
    "-q or --quiet, with any command, leaves it out.\n"
    "Exit codes: 0 done (check: the database is sound); 1 check found problems; 2 wrong\n"
    "use, a database that cannot be read, a repair that failed, or output that could not\n"
    "be written.\n";

struct Command {
  const char* help;
  std::vector<std::string> flags;   // options without a value
  std::vector<std::string> values;  // options with a value
  int operands;                     // words after the database
};

const std::map<std::string, Command>& Commands() {
  static const std::map<std::string, Command> commands = {
      {"info",
       {"Usage: dorvik info DATABASE [--force]\n"
        "\n"
        "Shows the data header (free head, free count, sections allocated, section length,\n"
        "key count, modified mark), the header of every key (key length, duplicates,\n"
        "entries, root page, pages allocated, free pages, tree depth), the sizes of the\n"
        "files, and what the dialog file holds: nothing, a committed journal, a journal of\n"
        "an unfinished change (rolled back by the next program that opens the database),\n"
        "or a dialog file with its marker and every station's change-flag set.\n"
        "The database is opened read-only. Exit codes: 0 done, 2 not readable.\n",
        {"--force"},
        {},
        0}},
      {"count",
       {"Usage: dorvik count DATABASE [--keys] [--force]\n"
        "\n"
        "Prints \"records: N\", the records in use found in the data file, and with --keys\n"
        "\"key K: N\", the entries each key's header counts.\n"
        "The database is opened read-only. Exit codes: 0 done, 2 not readable.\n",
        {"--keys", "--force"},
        {},
        0}},
      {"check",
       {"Usage: dorvik check DATABASE [--json] [--force]\n"
        "\n"
        "Checks the database and prints one problem per line (nothing when it is sound):\n"
        "the engine's check of every key's tree and free chain and of the data file's free\n"
        "chain; then every record in use: its chain of sections, and that it has exactly\n"
        "its own key under every key; and that no key entry points to a section that holds\n"
        "no record. A set modified mark counts as a problem. A summary goes to standard\n"
        "error. --json prints one JSON object instead: database, readable, records, clean,\n"
        "problems.\n"
        "The database is opened read-only. Exit codes: 0 sound, 1 problems, 2 not readable.\n",
        {"--json", "--force"},
        {},
        0}},
      {"export",
       {"Usage: dorvik export DATABASE [--format csv|json] [--key N] [-o FILE] [--force]\n"
        "\n"
        "Prints every contact: as CSV (default) with a header line of the contact record's\n"
        "field names, or as JSON lines (one object per contact). Text is converted from\n"
        "code page 437 to UTF-8, Date1 and Date2 are ISO dates, Ssn and TailLength numbers,\n"
        "the byte blocks (Reserved, Block1-4, Spare1, Spare2, Tail) hexadecimal. The order\n"
        "is that of key N (default 1), or of the data file with --key 0.\n"
        "-o FILE (--output FILE) writes the export to FILE instead of standard output:\n"
        "through a temporary file beside it, which replaces FILE only when the whole export\n"
        "was written and closed; on a failure FILE is left as it was. A file of the\n"
        "database itself is refused.\n"
        "The database is opened read-only. Exit codes: 0 done, 2 not readable, or the\n"
        "export could not be written.\n",
        {"--force"},
        {"--format", "--key", "--output"},
        0}},
      {"keys",
       {"Usage: dorvik keys DATABASE N [--force]\n"
        "\n"
        "Prints the entries of key N in key order, one per line: the key text, a tab and\n"
        "the data reference (the record's head section). Bytes outside printable ASCII and\n"
        "the backslash are written as \\xHH.\n"
        "The database is opened read-only. Exit codes: 0 done, 2 not readable.\n",
        {"--force"},
        {},
        1}},
      {"rebuild",
       {"Usage: dorvik rebuild DATABASE\n"
        "\n"
        "Makes the index file anew from the data file, with the keys of this program (a\n"
        "repair left unfinished is taken over first, a journal of an unfinished change is\n"
        "rolled back first). Records that cannot be read whole are left out. Shows the\n"
        "progress line, the records left out or removed as duplicates (written to\n"
        "DATABASE.MSG), then the records and keys of the result. A read-only database is\n"
        "refused; a repair that fails leaves the files as they were. The database must\n"
        "not be open in another program.\n"
        "Exit codes: 0 done, 2 the repair failed or could not start.\n",
        {},
        {},
        0}},
      {"reorganise",
       {"Usage: dorvik reorganise DATABASE\n"
        "\n"
        "Copies every readable record into a new, compact data file (free sections and\n"
        "sections of no record disappear), then makes the index file anew; otherwise as\n"
        "rebuild. The database must not be open in another program.\n"
        "Exit codes: 0 done, 2 the repair failed or could not start.\n",
        {},
        {},
        0}},
  };
  return commands;
}

// The short forms of options.
std::string LongForm(const std::string& word) {
  if (word == "-o") return "--output";
  if (word == "-q") return "--quiet";
  return word;
}

int WrongUse(const std::string& problem) {
  Error(problem);
  Error("try 'dorvik --help'");
  return kDorvikTrouble;
}

bool Contains(const std::vector<std::string>& list, const std::string& word) {
  for (const std::string& entry : list) {
    if (entry == word) return true;
  }
  return false;
}

}  // namespace

int RunDorvik(const std::vector<std::string>& given) {
  // -q and --quiet belong to every command, before it or after it.
  std::vector<std::string> args;
  for (const std::string& word : given) {
    if (LongForm(word) == "--quiet") {
      tool::SetQuiet(true);
    } else {
      args.push_back(word);
    }
  }
  if (args.empty()) return WrongUse("no command given");
  if (DoorOf(args[0]) != Door::kNone) {
    platform::Output(DoorOf(args[0]) == Door::kHelp ? kHelp : VersionLine("dorvik"));
    return kDorvikDone;
  }
  auto found = Commands().find(args[0]);
  if (found == Commands().end()) return WrongUse("unknown command '" + args[0] + "'");
  const Command& command = found->second;
  CommandLine line;
  line.command = args[0];
  std::vector<std::string> words;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string word = LongForm(args[i]);
    if (DoorOf(word) != Door::kNone) {
      platform::Output(DoorOf(word) == Door::kHelp ? command.help : VersionLine("dorvik"));
      return kDorvikDone;
    }
    if (word.size() > 2 && word.rfind("--", 0) == 0) {
      std::string name = word;
      std::string value;
      bool has_value = false;
      if (size_t equals = word.find('='); equals != std::string::npos) {
        name = word.substr(0, equals);
        value = word.substr(equals + 1);
        has_value = true;
      }
      if (Contains(command.flags, name) && !has_value) {
        line.flags.insert(name);
      } else if (Contains(command.values, name)) {
        if (!has_value) {
          if (i + 1 >= args.size()) return WrongUse(name + " wants a value");
          value = args[++i];
        }
        line.values[name] = value;
      } else {
        return WrongUse("unknown option '" + word + "' for " + line.command);
      }
      continue;
    }
    words.push_back(word);
  }
  if (words.empty()) return WrongUse(line.command + ": no database given");
  if (static_cast<int>(words.size()) != 1 + command.operands) {
    return WrongUse(line.command + ": " + std::to_string(words.size()) +
                    " names or numbers given where " + std::to_string(1 + command.operands) +
                    " belong");
  }
  if (PagePoolUnusable) {
    Error("not enough memory for the page pool");
    return kDorvikTrouble;
  }
  line.database = words[0];
  line.operands.assign(words.begin() + 1, words.end());
  if (line.command == "info") return tool::RunInfo(line);
  if (line.command == "count") return tool::RunCount(line);
  if (line.command == "check") return tool::RunCheck(line);
  if (line.command == "export") return tool::RunExport(line);
  if (line.command == "keys") return tool::RunKeys(line);
  return tool::RunRepair(line, line.command == "rebuild");
}

}  // namespace dorvik
