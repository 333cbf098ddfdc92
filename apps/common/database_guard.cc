/*
 * Checks run before a program opens a contact database, so that a wrong name or wrong file costs
 * no data. One check compares the database's files with the files the program reads from. One
 * identifies a database about to be written and rebuilds it when it has fewer keys than KeyCount.
 * One refuses a database to be read when it is missing, unfinished or foreign. Each refusal goes
 * through Complain, which writes one line with the program's name in front, and then returns
 * false.
 */
#include "apps/common/database_guard.h"

#include "apps/common/console.h"
#include "contacts/contact_database.h"
#include "contacts/database_identity.h"
#include "contacts/key_constants.h"
#include "platform/platform.h"

namespace dorvik {
namespace {

void Complain(std::string_view program, const std::string& text) {
  platform::Os().ErrorWrite(std::string(program) + ": " + text + "\n");
}

}  // namespace

bool KeptApartFromSources(std::string_view program, const std::string& name,
                          const std::vector<std::string>& sources) {
  // The message names only the first source, whichever source matched.
  if (!SharesAFile(ContactDatabaseFiles(name), sources)) return true;
  Complain(program, name + " names a file that the program reads from (" + sources.front() +
                        "); a database is never written over its own source; nothing was " +
                        "changed");
  return false;
}

bool PrepareDatabaseForWriting(std::string_view program, const std::string& name) {
  const DatabaseIdentity id = IdentifySettledContactDatabase(name);
  if (id.kind != DatabaseIdentity::Kind::kContactDatabase) {
    // Missing, unreadable and unfinished databases all return true here, so the open that follows
    // makes them or reports them.
    if (id.kind != DatabaseIdentity::Kind::kNotContactDatabase) return true;
    Complain(program,
             id.data_file + " is not a contact database: " + id.reason + "; nothing was changed");
    return false;
  }
  // For example, with a KeyCount of 6, a five-key file is rebuilt and a seven-key file is refused.
  const int keys = KeyCount();
  if (id.key_count > keys) {
    Complain(program, id.data_file + " has " + std::to_string(id.key_count) +
                          " keys; this program maintains " + std::to_string(keys) +
                          " and could not keep the others; nothing was changed");
    return false;
  }
  if (id.key_count < keys) {
    Complain(program, id.data_file + " has " + std::to_string(id.key_count) +
                          " keys; it is rebuilt with " + std::to_string(keys) + " first");
    // The rebuild's progress lines start with a carriage return and end no line, so the line end
    // written next keeps the next message off the progress line.
    const bool rebuilt = RepairContactDatabase(name, ShowRebuildProgress, true);
    platform::Os().ConsoleWrite("\n");
    if (!rebuilt) {
      Complain(program,
               id.data_file + " could not be rebuilt with " + std::to_string(keys) + " keys");
      return false;
    }
  }
  return true;
}

bool CheckDatabaseForReading(std::string_view program, const std::string& name) {
  const DatabaseIdentity id = IdentifySettledContactDatabase(name);
  // Each kind returns from its own case; the false after the switch is reached only for a value
  // that is none of the listed kinds.
  switch (id.kind) {
    case DatabaseIdentity::Kind::kContactDatabase:
    case DatabaseIdentity::Kind::kUnreadable:  // the open reports it
      return true;
    case DatabaseIdentity::Kind::kMissing:
      Complain(program, id.data_file + " does not exist; nothing was made in its place");
      return false;
    case DatabaseIdentity::Kind::kUnfinished:
      Complain(program, id.data_file + " holds no records: its making did not finish");
      return false;
    case DatabaseIdentity::Kind::kNotContactDatabase:
      Complain(program, id.data_file + " is not a contact database: " + id.reason);
      return false;
  }
  return false;
}

}  // namespace dorvik
