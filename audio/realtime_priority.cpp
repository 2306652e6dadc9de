#include "realtime_priority.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#ifdef FLUMBARRA_HAVE_DBUS
#include <dbus/dbus.h>
#endif

namespace {

// Below a sound server's usual priority (5), so that our threads never hold up the server
// that plays our stream, and above every normal thread.
constexpr int kPriority = 3;

std::atomic<bool> RefusedForTests{false};

#ifdef FLUMBARRA_HAVE_DBUS
// The service grants real-time only to a process whose threads cannot spin unchecked: a
// real-time thread that runs this long (µs of CPU) without blocking gets SIGXCPU. The fill
// blocks between buffers, each of a few milliseconds' work.
constexpr rlim_t kRealtimeBudgetUs = 200'000;
constexpr int kServiceReplyMs = 1000;        // the longest a request waits for the bus's answer
constexpr int kMostRequestsAtOnce = 4;       // the device's threads at most, twice over
std::atomic<int> RequestsUnderWay{0};

// One request to the desktop's real-time service for the thread `thread` of this process.
void AskService(pid_t thread, int priority) {
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* bus = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
    if (bus) {
        dbus_connection_set_exit_on_disconnect(bus, FALSE);
        rlimit budget{};
        bool limited = getrlimit(RLIMIT_RTTIME, &budget) == 0;
        if (limited && (budget.rlim_max == RLIM_INFINITY || budget.rlim_max > kRealtimeBudgetUs)) {
            budget.rlim_cur = budget.rlim_max = kRealtimeBudgetUs;
            limited = setrlimit(RLIMIT_RTTIME, &budget) == 0;
        }
        DBusMessage* call = limited ? dbus_message_new_method_call("org.freedesktop.RealtimeKit1",
                                                                   "/org/freedesktop/RealtimeKit1",
                                                                   "org.freedesktop.RealtimeKit1", "MakeThreadRealtime")
                                    : nullptr;
        dbus_uint64_t id = static_cast<dbus_uint64_t>(thread);
        dbus_uint32_t level = static_cast<dbus_uint32_t>(priority);
        if (call && dbus_message_append_args(call, DBUS_TYPE_UINT64, &id, DBUS_TYPE_UINT32, &level, DBUS_TYPE_INVALID)) {
            // An error reply (no such service, not permitted) leaves the thread as it is.
            if (DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, call, kServiceReplyMs, &error))
                dbus_message_unref(reply);
        }
        if (call) dbus_message_unref(call);
        dbus_connection_close(bus);
        dbus_connection_unref(bus);
    }
    dbus_error_free(&error);
}

bool AskServiceAside(pid_t thread, int priority) {
    if (RequestsUnderWay.fetch_add(1) >= kMostRequestsAtOnce) {
        RequestsUnderWay.fetch_sub(1);
        return false;
    }
    try {
        std::thread([thread, priority] {
            AskService(thread, priority);
            RequestsUnderWay.fetch_sub(1);
        }).detach();
        return true;
    } catch (const std::system_error&) {   // no thread to be had: normal scheduling
        RequestsUnderWay.fetch_sub(1);
        return false;
    }
}
#endif

}  // namespace

TRealtimeOutcome RaiseThisThreadToRealtime(TRealtimeWay way) {
    const int priority = std::min(kPriority, sched_get_priority_max(SCHED_FIFO));
    const sched_param param{priority};
    // On Linux the scheduling policy is a thread's own; 0 is the calling thread. Reset on fork:
    // the threads this one starts do not inherit it.
    if (!RefusedForTests.load(std::memory_order_relaxed) &&
        sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0)
        return TRealtimeOutcome::Direct;
#ifdef FLUMBARRA_HAVE_DBUS
    if (way == TRealtimeWay::DirectOrService && AskServiceAside(static_cast<pid_t>(::syscall(SYS_gettid)), priority))
        return TRealtimeOutcome::Asked;
#else
    (void)way;
#endif
    return TRealtimeOutcome::Normal;
}

void SetRealtimeRefusedForTests(bool refused) { RefusedForTests.store(refused); }
