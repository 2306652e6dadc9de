#include "stop_signals.h"

#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

volatile std::sig_atomic_t g_stopSignal = 0;

namespace {

constexpr suseconds_t kCleanupLimitMicroseconds = 1'500'000;

void SetAction(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;   // no SA_RESTART: a blocking call returns EINTR and the loop looks
    sigaction(signal, &action, nullptr);
}

void OnStopSignal(int signal) {
    g_stopSignal = signal;
    // The next stop signal takes its default action: the program ends at once.
    SetAction(SIGINT, SIG_DFL);
    SetAction(SIGTERM, SIG_DFL);
    itimerval limit{};
    limit.it_value.tv_sec = kCleanupLimitMicroseconds / 1'000'000;
    limit.it_value.tv_usec = kCleanupLimitMicroseconds % 1'000'000;
    setitimer(ITIMER_REAL, &limit, nullptr);
}

void OnCleanupOverrun(int) { EndBySignal(g_stopSignal ? g_stopSignal : SIGALRM); }

}  // namespace

void EndBySignal(int signal) {
    SetAction(signal, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(signal);
    _exit(128 + signal);   // a signal whose default is to be ignored (none of ours)
}

void InstallStopHandlers(bool quietBrokenPipe) {
    SetAction(SIGALRM, OnCleanupOverrun);
    SetAction(SIGINT, OnStopSignal);
    SetAction(SIGTERM, OnStopSignal);
    SetAction(SIGPIPE, quietBrokenPipe ? SIG_DFL : SIG_IGN);
}
