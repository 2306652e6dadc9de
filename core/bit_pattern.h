// The bit pattern of a value as another type of the same size (std::bit_cast where the
// standard library has it; the compiler built-in is the same operation and also constexpr).
#pragma once

#include <type_traits>

template <class To, class From>
constexpr To BitPattern(const From& from) {
    static_assert(sizeof(To) == sizeof(From), "BitPattern: the two types must be the same size");
    static_assert(std::is_trivially_copyable_v<To> && std::is_trivially_copyable_v<From>);
    return __builtin_bit_cast(To, from);
}
