/*
 * Turns the engine's and the source library's error numbers into words. EngineErrorText picks a
 * meaning in a switch and builds "error N". For kErrDos it adds the DOS code, and the meaning
 * follows in parentheses. The save-failure codes return early with their own wording and describe
 * the rolled-back cause by calling EngineErrorText again. OpenFailureText blames a missing folder
 * before the engine's status. SourceErrorText groups the source library's codes and hands small
 * numbers to the platform's DOS texts.
 */
#include "apps/common/error_text.h"

#include "engine/base/status.h"
#include "engine/files/files.h"
#include "platform/platform.h"
#include "source/status.h"

namespace dorvik {

std::string EngineErrorText(int16_t error, uint16_t dos_error) {
  const char* meaning = nullptr;
  switch (error) {
    case kErrPagePool:
      meaning = "no page pool: not enough memory";
      break;
    case kErrCreatePathNotFound:
      meaning = "path not found";
      break;
    case kErrFileNotFound:
      meaning = "file not found";
      break;
    case kErrTooManyOpenFiles:
      meaning = "too many open files";
      break;
    case kErrAccessDenied:
      meaning = "access denied";
      break;
    case kErrNotClosedProperly:
      meaning = "not closed properly, or the index file is missing";
      break;
    case kErrHeaderKeyCount:
      meaning = "impossible key count in the data header";
      break;
    case kErrShortRead:
      meaning = "a file ends early";
      break;
    case kErrShortWrite:
      // The same error number reads as the 2 GiB file limit when FileLimitReached is set, and as a
      // full disk otherwise.
      meaning = FileLimitReached
                    ? "a file of the database has reached 2 GiB, the largest its format allows"
                    : "the disk is full";
      break;
    case kErrDriveNotReady:
      meaning = "the drive is not ready";
      break;
    case kErrSlotLength:
      meaning = "impossible slot length in a key header";
      break;
    case kErrDamagedStore:
      meaning =
          "the database must be rebuilt: a change was cut short, or a file holds an "
          "impossible value; the next open of a program of the suite rebuilds it";
      break;
    case kErrCloseFailed:
      meaning = "not closed properly; the next open of a program of the suite repairs it";
      break;
    case kErrJournalReplay:
      meaning = "the journal cannot be replayed";
      break;
    case kErrNoSavedFile:
      meaning = "the data file cannot be moved aside";
      break;
    case kErrRebuildNoHeap:
      meaning = "not enough memory";
      break;
    case kErrRebuildSectionLength:
      meaning = "section length too large";
      break;
    case kErrDos:
      meaning = "operating system error";
      break;
    case kErrSaveAddRecord:
    case kErrSaveDeleteRecord:
    case kErrSaveAddKey:
    // These four codes never reach the common "error N (meaning)" ending. The cause of the
    // rollback is nested inside the same parentheses, for example "error S (the change failed and
    // was taken back: error E (file not found))". The cause is left out when RolledBackError is 0.
    case kErrSaveDeleteKey: {
      // The change was taken back whole; what made it fail is told with it.
      std::string text =
          "error " + std::to_string(error) + " (the change failed and was taken back";
      if (RolledBackError != 0) {
        text += ": " + EngineErrorText(RolledBackError, RolledBackDosError);
      }
      return text + ")";
    }
    default:
      // A code of lock class 2 that has no case of its own is still named as another program's
      // hold; any other unlisted code gets the bare "error N".
      if (ErrorClassOf(error) == 2) meaning = "in use by another program";
      break;
  }
  std::string text = "error " + std::to_string(error);
  // For kErrDos both parts appear: "error E (DOS error D) (operating system error)".
  if (error == kErrDos) text += " (DOS error " + std::to_string(dos_error) + ")";
  if (meaning != nullptr) text += std::string(" (") + meaning + ")";
  return text;
}

std::string EngineErrorText() {
  return EngineErrorText(StoreError, LastDosError);
}

std::string OpenFailureText(const std::string& name) {
  // A separator at position 0 leaves no folder to test, so a name such as "/CUST" goes straight to
  // the engine's error.
  const std::string data = StoreNames(name).data;
  const size_t separator = data.find_last_of("/\\");
  if (separator != std::string::npos && separator > 0) {
    uint16_t attributes = 0;
    const std::string folder = data.substr(0, separator);
    // The folder counts as missing when its attributes cannot be read or it is not a directory;
    // this is told instead of the engine's error.
    if (platform::Os().GetAttributes(folder, &attributes) != platform::kDosOk ||
        (attributes & platform::kAttrDirectory) == 0) {
      return data + ": the folder does not exist";
    }
  }
  return data + ": " + EngineErrorText();
}

std::string SourceErrorText(int16_t error) {
  switch (error) {
    case kSourceReadNoRecord:
      return "a file ends inside its header (error 100)";
    case kSourceRecordSizeAbove:
    case kSourceRecordSizeBelow:
    case kSourceKeyLengthAbove:
    case kSourceDataHeaderSize:
    case kSourceIndexHeaderSize:
      // Each of these header checks keeps its own number in the text, so the exact failed check
      // stays visible.
      return "its header is not that of a NUBRIX file (error " + std::to_string(error) + ")";
    case kSourceLowMemory:
      return "not enough memory (error 1005)";
    case kSourceItemCountAbove:
    case kSourcePageOutside:
    case kSourceReferenceOutside:
    case kSourcePageRevisited:
      return "its index file is damaged (error " + std::to_string(error) + ")";
    default:
      // Codes 1 to 99 are taken as operating-system codes, and their text comes from the platform.
      if (error > 0 && error < 100) return platform::DosCodeText(static_cast<uint16_t>(error));
      return "error " + std::to_string(error);
  }
}

}  // namespace dorvik
