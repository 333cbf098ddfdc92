// The files of a repair and the way back to them.
//
// A repair never changes the files it starts from. Before it makes anything it moves the
// data file aside as name.SAV and the index file as name.IXS (both renames, so the bytes
// stay as they were), builds the new store under the store's own names, and only when
// the new store has passed its check deletes name.SAV (the moment the repair counts as
// done) and then name.IXS. So at every moment:
//   - name.SAV present: a repair was under way; the next one takes it over, with name.IXS
//     (when present) as the index that belongs to it, and anything under the store's own
//     names counted as half-made;
//   - name.SAV absent: the store's own names hold the store (a name.IXS beside it is left
//     over from a repair that had ended, and is dropped by the next one).
// A repair that fails puts everything back: the half-made files are deleted, name.SAV
// returns to the data file's name and name.IXS to the index file's name. Should that
// itself fail, name.SAV stays and the next repair takes it over.
#pragma once

#include <cstdint>
#include <string>

namespace dorvik {

inline constexpr const char* kSavedIndexExtension = "IXS";

struct RepairFileSet {
  std::string data;
  std::string index;
  std::string saved;
  std::string saved_index;
  std::string log;
  // The saved file has a name of its own, possibly on another device (moved by copying
  // when a rename cannot reach it).
  bool save_present = false;
};

RepairFileSet RepairFilesOf(const std::string& data_name, const std::string& index_name,
                            const std::string& save_name, bool save_present);

// What the last repair did, for the program to report (the engine prints nothing).
struct RepairOutcome {
  int32_t kept = 0;         // records in the repaired store
  int32_t left_out = 0;     // records that could not be read whole
  int32_t duplicates = 0;   // records removed for a duplicate key
  bool taken_over = false;  // it went on from a name.SAV left by an earlier run
  // Why it failed or was refused, in words (empty after a success).
  std::string cause;
};
extern RepairOutcome LastRepair;

// Checks, before anything is moved, that the repair can finish: each file of the set
// that exists is a file that can be written, and the folders it needs can be written.
// Refused: 9908 (DOS error 5) and LastRepair.cause names the file or folder.
bool RepairMayStart(const RepairFileSet& files);

// Moves the data and index files aside, or takes over those of an earlier run. False
// with the status when that fails (nothing then has moved that a PutBack cannot undo);
// 10410 when there is neither a data file nor a saved one.
bool SetAside(const RepairFileSet& files);

// After a failure: deletes the half-made files and puts the set-aside ones back under
// their own names. made_new: the new store's files have been made (an index file without
// a name.IXS beside it is then a half-made one). The status is left as it was; false
// when a step failed (name.SAV then stays for the next repair, and LastRepair.cause says
// so).
bool PutBack(const RepairFileSet& files, bool made_new);

// After a success: deletes name.SAV (the repair is done from here on), then name.IXS.
bool DropSetAside(const RepairFileSet& files);

}  // namespace dorvik
