// dorvik check: the engine's integrity checker, then the contacts (contact_check.h): every
// record in use has exactly its contact key under every key, every key entry points to a
// record in use, and every record's chain of sections is sound.
#include <string>
#include <vector>

#include "engine/base/status.h"
#include "tools/dorvik/contact_check.h"
#include "tools/dorvik/dorvik_commands.h"

namespace dorvik::tool {

// Opens the database with InspectedStore and gathers problem texts, first from the open's state
// and then from ContactCheck. It writes them as one JSON object on standard output, or as lines
// plus a summary on standard error. Any problem at all makes the exit code kDorvikProblems.
int RunCheck(const CommandLine& line) {
  bool json = line.flags.count("--json") != 0;
  InspectedStore inspected;
  // A database that cannot be opened gives kDorvikTrouble rather than kDorvikProblems. With --json
  // it still writes an object, with readable set to false.
  if (!inspected.Open(line.database, line.flags.count("--force") != 0)) {
    if (json) Out("{\"database\":" + JsonString(line.database) + ",\"readable\":false}");
    return kDorvikTrouble;
  }
  RecordStore& store = inspected.store();
  std::vector<std::string> problems;
  // The mark and the journal count as problems, so a database left open or halfway through a
  // change is never reported sound, even when ContactCheck finds nothing.
  if (inspected.marked()) {
    problems.push_back(
        "data file: the modified mark is set (open in a program, or not closed properly); the "
        "programs of the suite rebuild the database at their next open");
  }
  if (inspected.journal()) {
    problems.push_back(
        "dialog file: holds the journal of a change that did not end; the programs of the suite "
        "roll it back at their next open");
  }
  ContactCheck contacts(store);
  // Run appends to the same list, so its problems follow the two state problems in the output.
  contacts.Run(problems);
  if (json) {
    std::string list;
    for (const std::string& problem : problems) {
      if (!list.empty()) list += ',';
      list += JsonString(problem);
    }
    Out("{\"database\":" + JsonString(line.database) +
        ",\"readable\":true,\"records\":" + std::to_string(contacts.records()) +
        ",\"lost_sections\":" + std::to_string(contacts.lost()) +
        ",\"clean\":" + (problems.empty() ? "true" : "false") + ",\"problems\":[" + list + "]}");
  } else {
    for (const std::string& problem : problems) Out(problem);
    // Lost sections appear only as this note; the note adds nothing to problems and so does not
    // change the exit code.
    if (contacts.lost() > 0) {
      Error("note: " + std::to_string(contacts.lost()) +
            " sections belong to no record and are not free (space a reorganise recovers)");
    }
    // The summary reads, for example, "db: sound, 120 records" or "db: 1 problem".
    Error(line.database + ": " +
          (problems.empty()
               ? std::string("sound, ") + std::to_string(contacts.records()) + " records"
               : std::to_string(problems.size()) +
                     (problems.size() == 1 ? " problem" : " problems")));
  }
  return problems.empty() ? kDorvikDone : kDorvikProblems;
}

}  // namespace dorvik::tool
