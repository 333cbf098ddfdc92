// What the contact layer asks of the program instead of doing it itself: the layer never
// prints, asks or halts. The program hands these to it (the converter's and the merger's
// console callbacks); the engine's own shapes (rebuild progress, attempt hook, halt) are in
// engine/callbacks.h.
#pragma once

#include <string_view>

#include "engine/base/callbacks.h"

namespace dorvik {

// Shows a message line; an error is marked as such.
using MessageHook = void (*)(std::string_view text, bool is_error);

// Asks a yes/no question with a default answer character; true for yes.
using ConfirmHook = bool (*)(std::string_view question, char default_answer);

}  // namespace dorvik
