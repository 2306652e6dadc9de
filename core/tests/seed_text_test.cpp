/*
 * Pins which typed texts ParseWholeNumber takes as a signed 32-bit number and which it answers
 * with an empty optional. Leading spaces, one sign and a hex prefix pass; a trailing space or
 * newline does not.
 */
#include <gtest/gtest.h>

#include "seed_text.h"

// Hex digits may fill all 32 bits and are read as two's complement before the sign applies:
// $FFFFFFFF is -1, so -$FFFFFFFF is 1.
TEST(SeedText, AcceptedTexts) {
    const struct {
        const char* text;
        int32_t value;
    } cases[] = {
        {"0", 0}, {"42", 42}, {"   42", 42}, {"+42", 42}, {"$2A", 42}, {"0x2A", 42}, {"0X2a", 42},
        {"x2A", 42}, {"X2a", 42}, {"-7", -7}, {"10000001", 10000001}, {"-2147483648", INT32_MIN},
        {"2147483647", INT32_MAX}, {"$FFFFFFFF", -1}, {"-$2A", -42}, {"-$FFFFFFFF", 1},
        {"$80000000", INT32_MIN}, {"007", 7}, {"$000000001", 1}, {"-0", 0},
    };
    for (const auto& c : cases) {
        const auto value = ParseWholeNumber(c.text);
        ASSERT_TRUE(value.has_value()) << c.text;
        EXPECT_EQ(*value, c.value) << c.text;
    }
}

TEST(SeedText, RejectedTexts) {
    // Decimal does not wrap as hex does: 2147483648 is one past INT32_MAX and is refused.
    const char* cases[] = {"", " ", "42 ", "4 2", "2147483648", "-2147483649", "--5", "+-5", "+",
                           "$", "0x", "x", "$100000000", "$G", "1.5", "1e3", "\t42", "42\n",
                           "99999999999999999999999", "- 5", "0x-5", "$ 1", "٣"};
    for (const char* text : cases) EXPECT_FALSE(ParseWholeNumber(text).has_value()) << '"' << text << '"';
}

TEST(SeedText, MessageQuotesTheTextAsTyped) {
    EXPECT_EQ(NotAWholeNumberMessage("abc"), "'abc' is not a valid integer value.");
    EXPECT_EQ(NotAWholeNumberMessage(" 4 2"), "' 4 2' is not a valid integer value.");
}
