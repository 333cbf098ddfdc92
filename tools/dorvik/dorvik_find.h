// dorvik find: contacts through a key's B-tree (a prefix of the key as the contact layer
// builds it) and by a field's value.
#pragma once

#include <optional>
#include <string>

namespace dorvik::tool {

// The key bytes a search text stands for under key key_number (1 to 6), cut to the key's
// length. Keys 4 and 5 take an ISO date and key 6 a whole number, each encoded as the key
// encodes it; otherwise the text is UTF-8 with \xHH for any byte (as 'dorvik keys' writes
// keys), converted to code page 437, and upper-cased for keys 1 and 2 as their keys are.
// nullopt with *problem when the text cannot be such a key.
std::optional<std::string> SearchKeyOf(int key_number, const std::string& text,
                                       std::string* problem);

}  // namespace dorvik::tool
