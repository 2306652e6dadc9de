// The one sample rate of everything the program composes, plays and writes.
#pragma once

#include <cstdint>

constexpr int32_t kAppSampleRate = 44100;   // frames per second
