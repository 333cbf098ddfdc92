// How the programs wait for a database that another program holds while they work, and
// how they say why something failed.
//
// An engine operation that met another program's lock (class 2) is tried again after a
// pause of a millisecond (after the first tenth of a second: doubling up to 16 ms); after
// OperationWaitSeconds() (contacts/open_loop.h: five minutes, or DORVIK_WAIT_SECONDS) of such
// failures in a row the operation is given up, with a line on standard error, and the program
// reports it as it reports a failed read or write.
#pragma once

#include <string_view>

namespace dorvik {

// The attempt hook of the programs (WaitBeforeRetry): after a busy failure sleeps (1 ms, and
// after a tenth of a second 2, 4, 8, then 16 ms each time) and answers false (try again), until the
// bound, where it writes why to standard error and answers true (give up). Any other outcome ends
// the count of a wait.
bool PaceBusyRetry();

// One line of detail on standard error, behind the program's name: "zemtro: text".
void ShowDetail(std::string_view text);

}  // namespace dorvik
