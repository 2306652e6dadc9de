// The live threads' real-time request: granted where the kernel permits, silent and harmless
// where it does not.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "realtime_priority.h"

namespace {

struct TSeen {
    TRealtimeOutcome Outcome = TRealtimeOutcome::Normal;
    int Policy = -1;
    int Priority = -1;
    int ChildPolicy = -1;   // of a thread the raised thread starts
};

// Raises a fresh thread and reads its policy back, and that of a thread it starts.
TSeen RaiseOnAThread(TRealtimeWay way) {
    TSeen seen;
    std::thread([&] {
        seen.Outcome = RaiseThisThreadToRealtime(way);
        sched_param param{};
        pthread_getschedparam(pthread_self(), &seen.Policy, &param);
        seen.Priority = param.sched_priority;
        std::thread([&] { seen.ChildPolicy = sched_getscheduler(0); }).join();
    }).join();
    return seen;
}

bool KernelGrantsRealtime() {
    rlimit limit{};
    return geteuid() == 0 || (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur > 0);
}

}  // namespace

TEST(RealtimePriority, GrantedByTheKernelOnTheCallingThreadOnly) {
    if (!KernelGrantsRealtime()) GTEST_SKIP() << "neither root nor a real-time limit: the kernel refuses here";
    const TSeen seen = RaiseOnAThread(TRealtimeWay::DirectOrService);
    EXPECT_EQ(seen.Outcome, TRealtimeOutcome::Direct);
    const int policy = seen.Policy & ~SCHED_RESET_ON_FORK;
    EXPECT_TRUE(policy == SCHED_FIFO || policy == SCHED_RR) << seen.Policy;
    EXPECT_GT(seen.Priority, 0);
    EXPECT_LE(seen.Priority, 10);   // modest: below a sound server's own
    EXPECT_EQ(seen.ChildPolicy, SCHED_OTHER);   // threads it starts are normal ones
    EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);   // the caller's thread is untouched
}

// A refusal leaves the thread under normal scheduling and says nothing, whatever the way.
TEST(RealtimePriority, RefusedFallsBackSilently) {
    struct TCase {
        const char* Name;
        TRealtimeWay Way;
    };
    for (const TCase& c : {TCase{"kernel only", TRealtimeWay::Direct}, TCase{"or the service", TRealtimeWay::DirectOrService}}) {
        SCOPED_TRACE(c.Name);
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        SetRealtimeRefusedForTests(true);
        const TSeen seen = RaiseOnAThread(c.Way);
        SetRealtimeRefusedForTests(false);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(seen.Policy, SCHED_OTHER);
        EXPECT_NE(seen.Outcome, TRealtimeOutcome::Direct);
        if (c.Way == TRealtimeWay::Direct) {
            EXPECT_EQ(seen.Outcome, TRealtimeOutcome::Normal);
        }
    }
}

// The real refusal: a user without a real-time limit (a child process, so that the test's own
// limits and user stay as they are).
TEST(RealtimePriority, AUserWithoutARealtimeLimitIsRefusedQuietly) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit none{0, 0};
        if (setrlimit(RLIMIT_RTPRIO, &none) != 0) _exit(10);
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(11);
        const int err = dup2(open("/dev/null", O_WRONLY), 2);   // anything said would be lost; the code says it
        (void)err;
        const TRealtimeOutcome outcome = RaiseThisThreadToRealtime(TRealtimeWay::Direct);
        if (outcome != TRealtimeOutcome::Normal) _exit(12);
        if (sched_getscheduler(0) != SCHED_OTHER) _exit(13);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);   // the child makes a few system calls and exits
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: limit not set, 11: user not changed, 12: granted, 13: policy changed";
}
