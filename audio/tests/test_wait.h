// Bounded waits for the audio tests: every wait has a limit, and the test that waits says what
// it waited for when the limit passes, so a fault fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <thread>

// Polls `done` every 200 us until it holds (true) or `limit` has passed (false).
template <class TDone>
bool WaitUntil(std::chrono::milliseconds limit, TDone done) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}
