#include "contacts/open_loop.h"

#include <algorithm>
#include <charconv>
#include <random>

#include "contacts/contact_database.h"
#include "engine/base/status.h"
#include "engine/files/files.h"
#include "engine/shared/store_hold.h"
#include "engine/store/store.h"
#include "platform/platform.h"
#include "platform/stop_signals.h"

namespace dorvik {
namespace {

// The pauses of a wait: between half of and the whole of a bound that starts at 2 ms and
// doubles up to 64 ms. A program that merges holds the database for a few milliseconds
// at a time and lets it go between two contacts: tries that come often find that moment
// within a second or two, and cost next to no CPU.
constexpr uint32_t kLongestPauseBound = 64;
// Passes in a row that found the repair already done by another program: the loop must
// not go round for ever should a store keep failing to open in a way a repair does not
// change.
constexpr int kMostSkippedRepairs = 10;

std::string& Cause() {
  static std::string cause;
  return cause;
}

int WaitSeconds(int built_in) {
  std::optional<std::string> setting = platform::Os().Environment(kWaitVariable);
  if (!setting) return built_in;
  int seconds = 0;
  const char* end = setting->data() + setting->size();
  auto [ptr, ec] = std::from_chars(setting->data(), end, seconds);
  if (setting->empty() || ec != std::errc() || ptr != end || seconds < 1 || seconds > 86400) {
    return built_in;
  }
  return seconds;
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Whether the store opens for single use as it stands: a repair another program finished
// while this one waited is not run again.
bool OpensAsItStands(const std::string& name) {
  StoreFileNames names = StoreNames(name);
  if (NameExists(names.saved)) return false;
  RecordStore* store = nullptr;
  OpenStoreFiles(store, names.data, names.index, false);
  if (!StoreOk) return false;
  CloseStore(store);
  return StoreOk;
}

}  // namespace

int OpenWaitSeconds() {
  return WaitSeconds(kOpenWaitSeconds);
}

int OperationWaitSeconds() {
  return WaitSeconds(kOperationWaitSeconds);
}

bool WaitPacer::Wait() {
  if (waited_milliseconds_ >= limit_milliseconds_) return false;
  static std::minstd_rand generator{std::random_device{}()};
  std::uniform_int_distribution<uint32_t> pause(bound_milliseconds_ / 2, bound_milliseconds_);
  uint32_t milliseconds = pause(generator);
  platform::Os().Delay(milliseconds);
  waited_milliseconds_ += milliseconds;
  bound_milliseconds_ = std::min(bound_milliseconds_ * 2, kLongestPauseBound);
  return true;
}

const std::string& OpenFailureCause() {
  return Cause();
}

std::string UnusableFileCause() {
  if (StoreOk) return {};
  const std::string& path = LastFailedFileName();
  uint16_t dos = StoreError == kErrDos ? LastDosError : 0;
  if (StoreError == kErrCreatePathNotFound || dos == platform::kDosPathNotFound) {
    return FolderOf(path) + ": no such folder";
  }
  if (StoreError == kErrAccessDenied || dos == platform::kDosAccessDenied ||
      dos == platform::kDosInvalidAccess) {
    uint16_t attributes = 0;
    if (platform::Os().GetAttributes(path, &attributes) == platform::kDosOk &&
        (attributes & platform::kAttrDirectory) != 0) {
      return path + ": is a directory";
    }
    return path + ": permission denied";
  }
  return {};
}

bool RunOpenLoop(const std::string& name, const OpenLoopSteps& steps) {
  Cause().clear();
  WaitPacer pacer(OpenWaitSeconds());
  int failed_repairs = 0;
  int skipped_repairs = 0;
  auto give_up_waiting = [&] {
    Cause() = name + ": gave up after waiting " + std::to_string(OpenWaitSeconds()) +
              " seconds for another program that holds the database";
    return false;
  };
  // A busy failure: wait, telling the user once. False when the bound is reached.
  auto wait = [&] {
    if (!pacer.waited()) steps.message(kInUseMessage, false);
    // Nothing of this program is open while it waits: a stop signal ends the wait here.
    platform::StopIfSignalled();
    return pacer.Wait();
  };
  auto unusable = [&] {
    std::string cause = UnusableFileCause();
    if (!cause.empty()) Cause() = cause;
    return !cause.empty();
  };
  // Repairs with the store held alone. False when the loop must end.
  auto repair = [&](bool full, bool only_if_needed) {
    StoreHold hold;
    if (!hold.Take(name)) {
      if (StoreErrorClass() == 2) return wait() || give_up_waiting();
      unusable();
      return false;
    }
    if (only_if_needed && OpensAsItStands(name)) {
      hold.Release();
      if (++skipped_repairs < kMostSkippedRepairs) return true;
      Cause() = name + ": opens alone but not shared (error " +
                std::to_string(kErrNotClosedProperly) + " " + std::to_string(kMostSkippedRepairs) +
                " times)";
      return false;
    }
    skipped_repairs = 0;
    bool repaired = steps.repair(full);
    int16_t error = StoreError;
    hold.ClearDialog();
    hold.Release();
    if (repaired) {
      failed_repairs = 0;
    } else if (++failed_repairs >= kMaxFailedRepairs) {
      Cause() = name + ": the repair failed " + std::to_string(kMaxFailedRepairs) +
                " times in a row (error " + std::to_string(error) + ")";
      return false;
    }
    return true;
  };
  while (true) {
    // A repair that was interrupted left the records in the saved data file: the rebuild
    // takes it over before anything opens or makes the database.
    if (!steps.is_open() && NameExists(StoreNames(name).saved)) {
      if (!repair(true, false)) return false;
      continue;
    }
    if (!steps.is_open()) steps.open();
    if (StoreOk) return true;
    const int16_t error = StoreError;
    if (StoreErrorClass() == 2) {
      if (!wait()) return give_up_waiting();
      continue;
    }
    if (unusable()) return false;
    if (error == kErrShortWrite) {
      Cause() = name + ": the disk is full";
      return false;
    }
    if (error == kErrNotClosedProperly) {
      if (!repair(true, true)) return false;
    } else if (error == kErrTooManyOpenFiles) {
      steps.too_many_files();
      return false;
    } else if (error == kErrFileNotFound) {
      if (steps.make()) {
        steps.close();
        steps.created();
      } else if (StoreErrorClass() == 2) {
        // Another program is making it, or made it first: open what it made.
        if (!wait()) return give_up_waiting();
      } else {
        if (!unusable())
          Cause() = name + ": cannot be made (error " + std::to_string(StoreError) + ")";
        return false;
      }
    } else {
      if (!steps.ask(error)) return false;
      if (!repair(false, false)) return false;
    }
  }
}

}  // namespace dorvik
