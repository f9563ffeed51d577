// SIGINT/SIGTERM: the scan loop stops at the next scan and the program
// exits with kExitInterrupted, removing its temporary files.
#include "../cli.h"

#include <csignal>

namespace quorvane::cli {
namespace {

volatile std::sig_atomic_t g_interrupted = 0;
extern "C" void on_signal(int) { g_interrupted = 1; }

}  // namespace

bool interrupted() { return g_interrupted != 0; }

void install_interrupt_handler()
{
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
}

}  // namespace quorvane::cli
