/*
 * Reads a typed seed from left to right: spaces, one sign, a prefix that picks the base, then
 * digits to the very end. The magnitude builds up unsigned in 64 bits and gets its sign last; a
 * number out of range is refused, not clamped.
 */
#include "seed_text.h"

namespace {
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::optional<int32_t> ParseWholeNumber(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';

    const std::string_view rest = text.substr(i);
    size_t prefix = 0;
    if (rest.starts_with('$') || rest.starts_with('x') || rest.starts_with('X')) prefix = 1;
    else if (rest.starts_with("0x") || rest.starts_with("0X")) prefix = 2;

    const std::string_view digits = rest.substr(prefix);
    // Refuses an empty text, a lone sign and a bare prefix such as "0x" alike.
    if (digits.empty()) return std::nullopt;

    if (prefix > 0) {
        // Hexadecimal: a 32-bit pattern read as signed, negated after a minus.
        uint64_t value = 0;
        for (char c : digits) {
            const int d = HexDigit(c);
            if (d < 0) return std::nullopt;
            value = value * 16 + static_cast<uint64_t>(d);
            // Tested after each digit, so value is below 2^32 before the next multiplication and
            // cannot wrap, however long the text.
            if (value > 0xFFFFFFFFu) return std::nullopt;
        }
        const uint32_t bits = static_cast<uint32_t>(value);
        // "$FFFFFFFF" gives -1 and "-$FFFFFFFF" gives 1.
        return static_cast<int32_t>(negative ? 0u - bits : bits);
    }

    // Decimal: the signed value must lie within -2^31 .. 2^31 - 1.
    const uint64_t limit = negative ? 2147483648u : 2147483647u;
    uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > limit) return std::nullopt;
    }
    // Negated while unsigned: the magnitude of "-2147483648" does not fit in int32_t, but 0u -
    // 2147483648u has the right bits.
    return static_cast<int32_t>(negative ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value));
}

std::string NotAWholeNumberMessage(std::string_view text) {
    std::string message = "'";
    message += text;
    message += "' is not a valid integer value.";
    return message;
}
