// How the programs wait for a database that another program holds while they work, and
// how they say why something failed.
//
// An engine operation that met another program's lock (class 2) is tried again after a
// pause that starts at a millisecond and doubles up to 4 ms; after OperationWaitSeconds() (contacts/open_loop.h: five minutes, or
// DORVIK_WAIT_SECONDS) of such failures in a row the operation is given up, with a line
// on standard error, and the program reports it as it reports a failed read or write.
#pragma once

#include <string_view>

namespace dorvik {

// The attempt hook of the programs (WaitBeforeRetry): after a busy failure sleeps (1, 2,
// then 4 ms each time) and answers false (try again), until the bound, where it writes why to standard
// error and answers true (give up). Any other outcome ends the count of a wait.
bool PaceBusyRetry();

// One line of detail on standard error, behind the program's name: "zemtro: text".
void ShowDetail(std::string_view text);

}  // namespace dorvik
