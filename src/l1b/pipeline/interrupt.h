// Termination signals (SIGHUP, SIGINT, SIGQUIT, SIGTERM): at any phase the
// handler removes the temporary files of the outputs, ends a child process
// checking a calibration file, and exits with 128 + the signal number.
// Everything it touches is static storage, written before it is published.
#ifndef QUORVANE_PIPELINE_INTERRUPT_H
#define QUORVANE_PIPELINE_INTERRUPT_H

#include <signal.h>
#include <sys/types.h>

#include <string>

namespace quorvane::cli {

void install_interrupt_handler();
// In a child process: the default actions again, so that a signal ends the
// child and never removes the parent's files.
void restore_default_signals();

// Temporary files and directories removed by the handler (files first,
// then the directories emptied); register returns a slot for
// forget_temporary.  Throws Error(kExitOutput) when the path is too long
// or every slot is taken.
int register_temporary(const std::string &path);
void forget_temporary(int slot);

// The child process the handler ends with SIGKILL (0: none).
void set_child_for_signals(pid_t pid);

// Holds the termination signals off in the calling thread while in scope;
// one that arrives meanwhile takes effect when the scope ends.
class SignalsHeld {
public:
    SignalsHeld();
    ~SignalsHeld();
    SignalsHeld(const SignalsHeld &) = delete;
    SignalsHeld &operator=(const SignalsHeld &) = delete;

private:
    sigset_t saved_;
};

}  // namespace quorvane::cli

#endif
