// Reports the key count that the constant block of this very program file holds, so
// that tests can patch a copy of the file and see the new count at run time.
#include <string>

#include "contacts/key_constants.h"
#include "platform/platform.h"

int main() {
  dorvik::platform::Os().ConsoleWrite("key count: " + std::to_string(dorvik::KeyCount()) + "\n");
  return 0;
}
