/*
 * Parses the dorvik command line and hands it to the chosen command's runner. RunDorvik first
 * strips every -q and --quiet, then answers a help or version word and looks the command up in the
 * table from Commands(). It sorts the remaining words into flags, options with a value and
 * positional words, using that command's lists, and fills a CommandLine. A word that fits none of
 * them ends the run through WrongUse with kDorvikTrouble before any runner is called. The
 * positional words become the database name and its operands, and the command's name picks the
 * runner.
 */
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

// Printed for a help word given in place of a command; each command's own text lives in its
// Command entry and is printed when a help word follows the command.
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
    "  export       every contact as CSV, JSON, JSON lines or an SQLite database\n"
    "  find         the contacts whose key starts with a text, or whose field has a value\n"
    "  import FILE  adds the contacts of a CSV or JSON file (makes the database if absent)\n"
    "  schema       the SQL table and index definitions of the SQLite export\n"
    "  keys N       the entries of key N in order\n"
    "  rebuild      makes the index file anew from the data file\n"
    "  reorganise   rewrites the data file without free sections, then the index file\n"
    "\n"
    "info, count, check, export, find, schema and keys open the database read-only and\n"
    "never change a byte of it, not even the modified mark of a database that was not\n"
    "closed properly. They refuse a database that another program has open, which may\n"
    "be changing it; --force reads its files as they stand. import writes through the\n"
    "contact layer, as the programs of the suite do.\n"
    "\n"
    "Data is written to standard output, messages to standard error. Progress (rebuild,\n"
    "reorganise, export, check, import) is shown on standard error when it is a terminal;\n"
    "-q or --quiet, with any command, leaves it out.\n"
    "Exit codes: 0 done (check: the database is sound); 1 check found problems, or\n"
    "import refused rows; 2 wrong use, a database that cannot be read, a repair that\n"
    "failed, or output that could not be written.\n";

// What RunDorvik needs to know of one command: the text for its help word, and which words after
// it are flags, options with a value, or positional operands. An option in neither list is
// refused, so an option a runner reads is accepted only once it is in one of these lists.
struct Command {
  const char* help;
  std::vector<std::string> flags;   // options without a value
  std::vector<std::string> values;  // options with a value
  // Counted without the database: keys takes 1, so 'dorvik keys DB 3' has two positional words; a
  // value given to an option is not counted.
  int operands;                     // words after the database (-1: the command checks)
};

// Built once on the first call and kept for the rest of the run as a function-local static. Its
// keys are the only command names RunDorvik accepts; rebuild and reorganise list no options, so
// even --force is refused for them.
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
       {"Usage: dorvik export DATABASE [--format csv|json|jsonl|sqlite] [--key N]\n"
        "                        [--columns LIST] [--rename Field=Name,...] [--delimiter C]\n"
        "                        [--no-header] [--limit N] [-o FILE] [--force]\n"
        "\n"
        "Prints every contact: as CSV (default) with a header line of the contact record's\n"
        "field names, as one JSON array (--format json), as JSON lines, one object per\n"
        "contact (--format jsonl), or writes an SQLite database (--format sqlite, -o\n"
        "needed): table contacts, rowid the record's head section, an index per key.\n"
        "Text is converted from code page 437 to UTF-8, Date1 and Date2 are ISO dates, Ssn\n"
        "and TailLength numbers, the byte blocks (Reserved, Block1-4, Spare1, Spare2, Tail)\n"
        "hexadecimal (blobs in SQLite). The order is that of key N (default 1), or of the\n"
        "data file with --key 0.\n"
        "--columns Text1,Phone chooses and orders the fields; --rename KeyText1=Name names\n"
        "a column; --delimiter ';' (or tab) separates CSV values; --no-header leaves the\n"
        "CSV header out; --limit N writes the first N contacts only.\n"
        "-o FILE (--output FILE) writes the export to FILE instead of standard output (-o -\n"
        "is standard output):\n"
        "through a temporary file beside it, which replaces FILE only when the whole export\n"
        "was written and closed; on a failure FILE is left as it was. A file of the\n"
        "database itself is refused.\n"
        "The database is opened read-only. Exit codes: 0 done, 2 not readable, wrong\n"
        "options, or the export could not be written.\n",
        {"--force", "--no-header"},
        {"--format", "--key", "--output", "--columns", "--rename", "--delimiter", "--limit"},
        0}},
      {"find",
       {"Usage: dorvik find DATABASE --key N TEXT [--where Field=Value]... [export options]\n"
        "       dorvik find DATABASE --where Field=Value [--where ...] [export options]\n"
        "\n"
        "Prints the contacts whose key N starts with TEXT, found through the key's B-tree\n"
        "(milliseconds in any size of database), in key order. TEXT is taken as the key is\n"
        "built: keys 1 and 2 upper-cased, their parts separated by \\x00 (as 'dorvik keys'\n"
        "shows them: 'SMITH\\x00JOHN'), key 3 the postal code as stored; keys 4 and 5 take\n"
        "an ISO date, key 6 a number. \\xHH stands for any byte of the key.\n"
        "--where Field=Value keeps the contacts whose field, as the export writes it, is\n"
        "Value (Value* for one that starts so); given more than once, every one must hold.\n"
        "Without --key it reads every contact in the order of key 1. The output options are those "
        "of export (--format, --columns, --rename,\n"
        "--delimiter, --no-header, --limit, -o).\n"
        "The database is opened read-only. Exit codes: 0 done (also when nothing was\n"
        "found), 2 wrong use, not readable, or the output could not be written.\n",
        {"--force", "--no-header"},
        {"--format", "--key", "--where", "--output", "--columns", "--rename", "--delimiter",
         "--limit"},
        -1}},
      {"import",
       {"Usage: dorvik import DATABASE FILE [--format csv|json] [--delimiter C] [--dry-run]\n"
        "       dorvik import DATABASE - [options]    (the rows from standard input)\n"
        "\n"
        "Adds every contact of FILE to the database, with all its keys: CSV with a header\n"
        "line of the export's field names (any order; fields left out keep the record's\n"
        "defaults), or JSON (one object per line, or one array, as export writes them);\n"
        "the format is taken from the text unless given. --delimiter ';' (or tab) reads\n"
        "CSV whose values are separated so. UTF-8 text must be what code page 437 holds\n"
        "and fit its field; dates are ISO dates, blocks hexadecimal. A row that fails is\n"
        "reported on standard error as FILE:LINE: reason and left out; so is a contact\n"
        "whose key a key without duplicates holds already. --dry-run checks only.\n"
        "A FILE is checked whole before anything is written; a FILE whose text breaks off\n"
        "(a quote that never closes, broken JSON in an array) is not imported at all.\n"
        "From standard input that is a pipe, each row is checked and added in turn; where\n"
        "the text breaks off, the rows before it stay imported. The import holds one row\n"
        "at a time: its memory does not grow with the input.\n"
        "A database that does not exist is made; a file that is not a contact database is\n"
        "refused. Each contact and its keys are one journalled change: whenever the\n"
        "import stops (Ctrl-C, a kill, a power cut), the database holds whole contacts.\n"
        "Exit codes: 0 every row imported, 1 some rows refused (the others imported),\n"
        "2 wrong use, a file or database that cannot be read or written.\n",
        {"--dry-run"},
        {"--format", "--delimiter"},
        1}},
      {"schema",
       {"Usage: dorvik schema DATABASE [--columns LIST] [--rename Field=Name,...]\n"
        "\n"
        "Prints the CREATE TABLE and CREATE INDEX statements that the SQLite export writes\n"
        "for this database (an index for each of its keys), for loading an export into an\n"
        "SQL database. --columns and --rename as for export.\n"
        "The database is opened read-only. Exit codes: 0 done, 2 not readable.\n",
        {"--force"},
        {"--columns", "--rename"},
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
  // Only -o and -q have short forms; any other word, a single-dash one included, comes back
  // unchanged, so '-x' later counts as a positional word rather than an option.
  if (word == "-o") return "--output";
  if (word == "-q") return "--quiet";
  return word;
}

// Reports the problem and a pointer to the general help, then gives the exit code for wrong use,
// so a caller can return its result directly.
int WrongUse(const std::string& problem) {
  Error(problem);
  Error("try 'dorvik --help'");
  return kDorvikTrouble;
}

// A straight search: the lists hold the few option names of one command.
bool Contains(const std::vector<std::string>& list, const std::string& word) {
  for (const std::string& entry : list) {
    if (entry == word) return true;
  }
  return false;
}

}  // namespace

// Returns the process exit code: kDorvikDone for a help or version word, kDorvikTrouble for wrong
// use or an unusable page pool, otherwise whatever the chosen runner returns.
int RunDorvik(const std::vector<std::string>& given) {
  // -q and --quiet belong to every command, before it or after it.
  std::vector<std::string> args;
  // -q and --quiet are taken out wherever they stand, even before the command, so they never reach
  // the per-command lists; '--quiet=...' is not recognised here and is refused later.
  for (const std::string& word : given) {
    if (LongForm(word) == "--quiet") {
      tool::SetQuiet(true);
    } else {
      args.push_back(word);
    }
  }
  // A line of nothing but -q is also 'no command given'.
  if (args.empty()) return WrongUse("no command given");
  // A help or version word in the command's place answers for the whole program: help prints
  // kHelp, and any other word DoorOf recognises prints the version line.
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
  // Words are taken in order, and the first problem or help word ends the run: 'export --help
  // --bogus' prints the help, while 'export --bogus --help' is wrong use.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string word = LongForm(args[i]);
    // A help word after the command prints that command's text, not kHelp, and no runner is
    // called.
    if (DoorOf(word) != Door::kNone) {
      platform::Output(DoorOf(word) == Door::kHelp ? command.help : VersionLine("dorvik"));
      return kDorvikDone;
    }
    // Only words longer than two characters that start with '--' are options, so '-' (standard
    // input for import) and '--' stay positional words.
    if (word.size() > 2 && word.rfind("--", 0) == 0) {
      std::string name = word;
      std::string value;
      bool has_value = false;
      // The name ends at the first '=': '--rename=A=B' gives the name '--rename' and the value
      // 'A=B'.
      if (size_t equals = word.find('='); equals != std::string::npos) {
        name = word.substr(0, equals);
        value = word.substr(equals + 1);
        has_value = true;
      }
      // A flag takes no value, so '--force=yes' fails both tests and is refused as an unknown
      // option, with the whole word quoted.
      if (Contains(command.flags, name) && !has_value) {
        line.flags.insert(name);
      } else if (Contains(command.values, name)) {
        // Without '=', the next word is the value whatever it looks like: '--key --force' sets
        // --key to '--force', and that word is not put through LongForm.
        if (!has_value) {
          if (i + 1 >= args.size()) return WrongUse(name + " wants a value");
          value = args[++i];
        }
        // values keeps only the last value of a repeated option; all_values keeps every one in the
        // order given, for options such as --where that may be repeated.
        line.values[name] = value;
        line.all_values[name].push_back(value);
      } else {
        return WrongUse("unknown option '" + word + "' for " + line.command);
      }
      continue;
    }
    // Everything else, from the database name on, is positional and kept in the order given;
    // options may stand before, between or after these words.
    words.push_back(word);
  }
  // The database is the first positional word, so a line of options only stops here.
  if (words.empty()) return WrongUse(line.command + ": no database given");
  // Example: 'dorvik import DB' has one positional word where import's operand count of 1 makes
  // two belong, and is refused; find passes here with any count.
  if (command.operands >= 0 && static_cast<int>(words.size()) != 1 + command.operands) {
    return WrongUse(line.command + ": " + std::to_string(words.size()) +
                    " names or numbers given where " + std::to_string(1 + command.operands) +
                    " belong");
  }
  // Checked only after the line is known good, so help, version and wrong-use answers still come
  // without a usable page pool.
  if (PagePoolUnusable) {
    Error("not enough memory for the page pool");
    return kDorvikTrouble;
  }
  // operands holds the positional words after the database, such as the key number for keys or the
  // input file for import.
  line.database = words[0];
  line.operands.assign(words.begin() + 1, words.end());
  // Each runner receives the whole CommandLine; these comparisons mirror the names in Commands(),
  // so a new entry there needs its own line here, or it falls through to RunRepair below.
  if (line.command == "info") return tool::RunInfo(line);
  if (line.command == "count") return tool::RunCount(line);
  if (line.command == "check") return tool::RunCheck(line);
  if (line.command == "export") return tool::RunExport(line);
  if (line.command == "keys") return tool::RunKeys(line);
  if (line.command == "find") return tool::RunFind(line);
  if (line.command == "import") return tool::RunImport(line);
  if (line.command == "schema") return tool::RunSchema(line);
  // Only rebuild and reorganise reach this line, since every other name in Commands() returns
  // above; the second argument is true for rebuild and false for reorganise.
  return tool::RunRepair(line, line.command == "rebuild");
}

}  // namespace dorvik
