// Fuzz target for the seed prompt's whole-number conversion: every input text is converted by
// ParseWholeNumber and by a second, deliberately plain model of the same rules written here
// from the rules alone, and the two must agree on acceptance and on the value.
//
// The model differs in method on purpose: it first checks the shape of the text, then strips
// leading zeros and bounds the digit count before computing anything, so it never needs an
// overflow check inside the digit loop (the place where a conversion usually goes wrong).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "seed_text.h"

namespace {

bool IsDecimal(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDecimal(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
uint64_t HexValue(char c) {
    if (IsDecimal(c)) return static_cast<uint64_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint64_t>(c - 'a' + 10);
    return static_cast<uint64_t>(c - 'A' + 10);
}

// The rules: spaces (only ' ') at the start; an optional '+' or '-'; then decimal digits whose
// signed value lies in -2^31 .. 2^31-1, or one of "$", "x", "X", "0x", "0X" and hex digits
// whose value fits in 32 bits, read as a signed bit pattern and negated after '-'. At least
// one digit; nothing after the digits.
std::optional<int32_t> ModelWholeNumber(std::string_view t) {
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    bool minus = false;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
        minus = t.front() == '-';
        t.remove_prefix(1);
    }
    bool hex = false;
    if (t.starts_with("0x") || t.starts_with("0X")) {
        hex = true;
        t.remove_prefix(2);
    } else if (!t.empty() && (t.front() == '$' || t.front() == 'x' || t.front() == 'X')) {
        hex = true;
        t.remove_prefix(1);
    }
    if (t.empty()) return std::nullopt;
    for (char c : t) {
        if (hex ? !IsHex(c) : !IsDecimal(c)) return std::nullopt;
    }
    while (t.size() > 1 && t.front() == '0') t.remove_prefix(1);
    // 8 hex digits hold 32 bits; 10 decimal digits hold every value up to 2^31 and beyond.
    if (t.size() > (hex ? 8u : 10u)) return std::nullopt;
    uint64_t magnitude = 0;
    for (char c : t) magnitude = magnitude * (hex ? 16 : 10) + HexValue(c);
    int64_t value;
    if (hex) {
        // The bit pattern as a signed 32-bit number, then the sign.
        const int64_t pattern = magnitude >= 0x80000000u ? static_cast<int64_t>(magnitude) - 0x100000000
                                                         : static_cast<int64_t>(magnitude);
        value = minus ? -pattern : pattern;
        // Negating -2^31 wraps back to -2^31 in 32 bits.
        if (value == 0x80000000) value = -0x80000000LL;
    } else {
        value = minus ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
        if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    }
    return static_cast<int32_t>(value);
}

[[noreturn]] void Disagree(std::string_view text, std::optional<int32_t> parsed, std::optional<int32_t> model) {
    std::fprintf(stderr, "seed text of %zu bytes: ParseWholeNumber %s%ld, model %s%ld\n", text.size(),
                 parsed ? "" : "rejects ", parsed ? static_cast<long>(*parsed) : 0L, model ? "" : "rejects ",
                 model ? static_cast<long>(*model) : 0L);
    std::abort();
}

void Check(std::string_view text) {
    const auto parsed = ParseWholeNumber(text);
    const auto model = ModelWholeNumber(text);
    if (parsed != model) Disagree(text, parsed, model);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Check(text);
    // Every 32-bit value written in each accepted notation must come back as itself. The first
    // four bytes pick the value, so the fuzzer reaches the extremes as easily as small numbers.
    if (size >= 4) {
        uint32_t bits = 0;
        for (int i = 0; i < 4; ++i) bits = bits << 8 | data[i];
        const int32_t v = static_cast<int32_t>(bits);
        char forms[6][32];
        std::snprintf(forms[0], sizeof forms[0], "%d", v);
        std::snprintf(forms[1], sizeof forms[1], "  +%u", bits & 0x7FFFFFFFu);
        std::snprintf(forms[2], sizeof forms[2], "$%X", bits);
        std::snprintf(forms[3], sizeof forms[3], "0x%08x", bits);
        std::snprintf(forms[4], sizeof forms[4], "-X%x", 0u - bits);
        std::snprintf(forms[5], sizeof forms[5], "000%d", v < 0 ? -(v + 1) : v);
        const int32_t expected[6] = {v, static_cast<int32_t>(bits & 0x7FFFFFFFu), v, v, v, v < 0 ? -(v + 1) : v};
        for (int i = 0; i < 6; ++i) {
            const auto parsed = ParseWholeNumber(forms[i]);
            if (parsed != expected[i]) Disagree(forms[i], parsed, expected[i]);
            Check(forms[i]);
        }
    }
    return 0;
}
