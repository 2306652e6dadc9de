// The pool's threads: every item of a job exactly once, whenever the workers first look, and a
// pool dropped before its workers have started does not wait for them forever.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "render_pool.h"

TEST(RenderPool, EveryItemOnceAndAPoolDroppedAtOnceStops) {
    for (const int threads : {1, 2, 3, 4}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        // Dropped at once, or after one job: the destructor may come before a worker's first look.
        for (int round = 0; round < 200; ++round) {
            TRenderPool pool(threads);
            if (round % 2 == 0) continue;
            std::vector<std::atomic<int>> taken(7);
            auto item = [](void* context, int32_t i) { ++(*static_cast<std::vector<std::atomic<int>>*>(context))[static_cast<size_t>(i)]; };
            pool.Run(7, TRenderPool::TJob{item, &taken});
            for (const std::atomic<int>& count : taken) ASSERT_EQ(count, 1);
        }
    }
}
