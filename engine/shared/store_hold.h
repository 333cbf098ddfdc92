// Holding a store alone while it is made or repaired.
//
// Every program of the suite that uses a store keeps the store's journal and dialog file
// (extension "DIA") open for as long as it uses the store, and every open of the store
// opens that file first. So a program that opens the dialog file not shared holds the
// store alone: the hold is granted only while no other program has the store open, and
// while it is held every other program's open meets a sharing conflict (10355, class 2)
// and waits. Making a store and the repairs, which create, move and rename its files,
// run under the hold: no other program ever sees a half-made or half-repaired store, and
// two programs never make or repair one store at once.
#pragma once

#include <string>

#include "engine/files/files.h"

namespace dorvik {

class StoreHold {
 public:
  StoreHold() = default;
  ~StoreHold();
  StoreHold(const StoreHold&) = delete;
  StoreHold& operator=(const StoreHold&) = delete;

  // Opens (or creates) the dialog file of the store name not shared. False with the
  // status: 10355 (class 2) while another program has the store open; any other failure
  // (a missing folder, no permission) keeps its own error.
  bool Take(const std::string& name);
  bool held() const { return dialog_.IsOpen(); }
  // Cuts the dialog file to a single zero byte, as a store's first open makes it: what it
  // held (a journal, change flags) belongs to the files before the make or repair.
  void ClearDialog();
  // Closes the dialog file; one that Take created is deleted again when the store has no
  // data file (nothing was made). The status is left as it was.
  void Release();

 private:
  StoreFile dialog_;
  std::string data_name_;
  bool created_ = false;
};

// True when the status is a sharing or lock conflict with another program (10140 with
// DOS error 32 or 33): a file is held, not unreadable.
bool IsSharingConflict();

}  // namespace dorvik
