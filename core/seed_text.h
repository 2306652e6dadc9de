// Conversion of the seed prompt's text to a signed 32-bit whole number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Leading spaces, an optional sign, then decimal digits within the 32-bit signed range, or a
// "$", "x", "X", "0x" or "0X" prefix and hexadecimal digits that fit in 32 bits (taken as a
// signed bit pattern, negated after a minus). Nothing may follow. Empty on any other text.
std::optional<int32_t> ParseWholeNumber(std::string_view text);

// The message for a text that does not convert: "'<text>' is not a valid integer value."
std::string NotAWholeNumberMessage(std::string_view text);
