// The test of identity of a contact database: before a program writes into a database,
// repairs it, or a tool reports on it, it makes sure that the files are a contact
// database of this suite and not something else that happens to carry its name (a text
// file, a NUBRIX source, a database of another record length). What fails the test is
// refused and never repaired, rebuilt, reorganised or overwritten; damage inside files
// that pass it stays a case for the repairs.
//
// A data file passes when its header has the shape this suite writes: section length 384
// (the contact section), key count 5 or 6, modified mark 0 or 1, counts that fit (free
// sections no more than the sections given out), and a file long enough for the sections
// the header counts (unless the mark says the store was not closed properly). Its index file, when
// present, must hold the key headers of the contact keys: for each key of the data header, a slot
// length of 62 × (L + 9) + 6 for the contact key length L at that key's place in section 0.
#pragma once

#include <string>
#include <vector>

namespace dorvik {

struct DatabaseIdentity {
  enum class Kind {
    kMissing,             // no data file: a database can be made under this name
    kContactDatabase,     // the files have the shape of a contact database
    kNotContactDatabase,  // something else: refuse it
    kUnreadable,          // the data file cannot be read (no permission, a folder, ...)
    kUnfinished,          // a data file shorter than its header beside the index or dialog
                          // file: a make that was cut off (a power cut); the open makes the
                          // database anew
  };
  Kind kind = Kind::kMissing;
  std::string data_file;   // the data file's name as found (letter case resolved)
  std::string index_file;  // the index file's name as found
  bool index_present = false;
  int key_count = 0;   // the data header's key count, for a contact database
  std::string reason;  // why the files are not a contact database, or cannot be read
};

// Looks at the files of the database name (given with or without an extension).
DatabaseIdentity IdentifyContactDatabase(const std::string& name);

// The same, for a program about to use the database: files that fail the test while
// another program holds the database (it may be making it at this moment: its header is
// not written yet) are looked at again once that program lets go, waiting as the open
// loop waits (OpenWaitSeconds); a verdict reached while nobody holds the files stands.
// Nothing is created: a database without a dialog file is held by nobody.
DatabaseIdentity IdentifySettledContactDatabase(const std::string& name);

// The data, index and dialog file names of the contact database name.
std::vector<std::string> ContactDatabaseFiles(const std::string& name);

// True when a file of the first list and a file of the second are one existing file,
// whatever the spelling, letter case or links of their names. Used to refuse writing a
// database over a file it is made from (a source given as its own target).
bool SharesAFile(const std::vector<std::string>& first, const std::vector<std::string>& second);

}  // namespace dorvik
