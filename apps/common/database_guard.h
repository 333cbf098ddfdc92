// What a program makes sure of before it opens a contact database for writing, so that a
// user's mistake never costs data: the database is not one of the files the program reads
// from (a source given as its own target), it is a contact database of this suite (not a
// text file, a NUBRIX source or a database of another record length), and it has the keys
// this program maintains. Each refusal writes one line on standard error, naming the
// file and the reason, and leaves every file as it was.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dorvik {

// False (after the line on standard error) when the database name shares a file with one
// of sources (the files the program reads from), under any spelling, letter case or link:
// checked before anything is opened.
bool KeptApartFromSources(std::string_view program, const std::string& name,
                          const std::vector<std::string>& sources);

// Checks the database a program is about to write into. A database with fewer keys than
// this program maintains (five-key files after the programs were switched to six keys)
// is rebuilt first with the program's key table, with the rebuild's progress line, so
// that every contact gets every key. False (after the line on standard error) when the
// database is not a contact database, has more keys than this program can maintain, or
// could not be rebuilt. A missing database, or one whose data file cannot be read, is
// left to the open, which makes it or reports why.
bool PrepareDatabaseForWriting(std::string_view program, const std::string& name);

// Checks a database a program only reads from: false (after the line on standard error)
// when it does not exist or is not a contact database; it is then never opened, so a
// misspelt name makes no new database.
bool CheckDatabaseForReading(std::string_view program, const std::string& name);

}  // namespace dorvik
