#include "interrupt.h"

#include "errors.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>

namespace quorvane::cli {
namespace {

const int kSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

// Product and quicklook, with room to spare.  A path is copied into its
// slot before the slot is marked used, so the handler never reads a path
// being written.
constexpr int kSlots = 8;
constexpr size_t kPathBytes = 4200;  // PATH_MAX plus the temporary suffix
struct Slot {
    volatile std::sig_atomic_t used = 0;
    char path[kPathBytes] = {};
};
Slot g_slots[kSlots];
volatile std::sig_atomic_t g_child = 0;

void say(const char *s) { static_cast<void>(write(2, s, std::strlen(s)) >= 0); }

extern "C" void on_signal(int sig)
{
    if (g_child > 0) kill(static_cast<pid_t>(g_child), SIGKILL);
    // Files first, then the private directories that held them.
    for (Slot &s : g_slots)
        if (s.used) unlink(s.path);
    for (Slot &s : g_slots)
        if (s.used) rmdir(s.path);
    say("quorvane: interrupted by ");
    say(sig == SIGHUP ? "SIGHUP" : sig == SIGINT ? "SIGINT" : sig == SIGQUIT ? "SIGQUIT" : "SIGTERM");
    say("; temporary files removed\n");
    _exit(128 + sig);
}

void signal_set(sigset_t &set)
{
    sigemptyset(&set);
    for (int s : kSignals) sigaddset(&set, s);
}

}  // namespace

void install_interrupt_handler()
{
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    signal_set(sa.sa_mask);  // one signal at a time: the handler never runs twice
    for (int s : kSignals) sigaction(s, &sa, nullptr);
}

void restore_default_signals()
{
    for (int s : kSignals) std::signal(s, SIG_DFL);
}

int register_temporary(const std::string &path)
{
    if (path.size() >= kPathBytes) throw Error(kExitOutput, path + ": file name too long");
    for (int i = 0; i < kSlots; ++i) {
        Slot &s = g_slots[i];
        if (s.used) continue;
        std::memcpy(s.path, path.c_str(), path.size() + 1);
        std::atomic_signal_fence(std::memory_order_release);
        s.used = 1;
        return i;
    }
    throw Error(kExitInternal, path + ": too many temporary files at once");
}

void forget_temporary(int slot)
{
    if (slot >= 0 && slot < kSlots) g_slots[slot].used = 0;
}

void set_child_for_signals(pid_t pid) { g_child = static_cast<std::sig_atomic_t>(pid); }

SignalsHeld::SignalsHeld()
{
    sigset_t set;
    signal_set(set);
    pthread_sigmask(SIG_BLOCK, &set, &saved_);
}

SignalsHeld::~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

}  // namespace quorvane::cli
