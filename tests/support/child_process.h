// Runs a function in a forked child with its standard output and error
// captured and a time limit, so that a crash, a hang or an exit inside the
// code under test is observed by the parent instead of ending the test.
#ifndef QUORVANE_TESTS_CHILD_PROCESS_H
#define QUORVANE_TESTS_CHILD_PROCESS_H

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace quorvane::test {


struct ChildResult {
    bool exited = false;   // ended through exit or _exit
    int exit_code = -1;    // when exited
    int signal = 0;        // when killed by a signal (SIGALRM: over the time limit)
    std::string out, err;  // everything written to standard output and error

    std::string describe() const
    {
        std::string s = exited ? "exit " + std::to_string(exit_code)
                               : "signal " + std::to_string(signal);
        return s + "; stdout [" + out + "]; stderr [" + err.substr(0, 2000) + "]";
    }
};

// body's return value becomes the child's exit status (through _exit, so no
// destructor or leak check of the parent's state runs in the child).
inline ChildResult run_in_child(const std::function<int()> &body, unsigned time_limit_s = 30)
{
    ChildResult r;
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return r;
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) return r;
    if (pid == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(err_pipe[0]);
        alarm(time_limit_s);
        const int code = body();
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(code);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string *dest[2] = {&r.out, &r.err};
    int open_fds = 2;
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                dest[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) {
        r.exited = true;
        r.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.signal = WTERMSIG(status);
    }
    return r;
}

}  // namespace quorvane::test

#endif
