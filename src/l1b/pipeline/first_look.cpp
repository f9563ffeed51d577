#include "first_look.h"

#include "errors.h"
#include "interrupt.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
// In an AddressSanitizer build a damaged file's overrun in the child is
// caught as a memory error instead of a SIGSEGV, and ASan exits with its
// exit code (also on a nested report, which runs no callback).  A code of
// its own tells that apart from the library's exit(1).
constexpr int kSanitizerExit = 86;
extern "C" const char *__asan_default_options() { return "exitcode=86"; }
#endif

namespace quorvane::cli {
namespace {

// Child: ends every exit, the library's included, at once with its status,
// before HDF4's exit handlers (or a leak checker) look at state a damaged
// file may have left.
extern "C" void exit_at_once(int status, void *)
{
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}

[[noreturn]] void run_child(const std::function<void()> &look, int out_fd, int err_fd, int msg_fd)
{
    restore_default_signals();
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    on_exit(exit_at_once, nullptr);
    alarm(kFirstLookSeconds);
    int status = 0;
    std::string message;
    try {
        look();
    } catch (const Error &e) {
        message = e.what();
        status = e.code() == 0 ? kExitInternal : e.code();
    } catch (const std::bad_alloc &) {
        message = "out of memory";
        status = kExitInternal;
    } catch (const std::exception &e) {
        message = std::string("internal error: ") + e.what();
        status = kExitInternal;
    }
    for (size_t done = 0; done < message.size();) {
        ssize_t n = write(msg_fd, message.data() + done, message.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    std::exit(status);
}

// Reads the three pipes until the child has closed them all.
void drain(int fds[3], std::string *dest[3])
{
    pollfd p[3];
    for (int i = 0; i < 3; ++i) p[i] = {fds[i], POLLIN, 0};
    int open_fds = 3;
    while (open_fds > 0) {
        if (poll(p, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 3; ++i) {
            if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n > 0) {
                dest[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(p[i].fd);
                p[i].fd = -1;
                --open_fds;
            }
        }
    }
}

// The last line that is not blank (the library's message before its exit).
std::string last_line(const std::string &text)
{
    const size_t end = text.find_last_not_of("\n ");
    if (end == std::string::npos) return "";
    const size_t newline = text.rfind('\n', end);
    const size_t start = newline == std::string::npos ? 0 : newline + 1;
    return text.substr(start, end + 1 - start);
}

}  // namespace

std::string first_look_in_child(const std::string &what, const std::function<void()> &look, int code)
{
    int pipes[3][2];
    for (int i = 0; i < 3; ++i)
        if (pipe(pipes[i]) != 0) {
            for (int k = 0; k < i; ++k) close(pipes[k][0]), close(pipes[k][1]);
            throw Error(kExitInternal, what + ": cannot make a pipe: " + std::strerror(errno));
        }
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        for (auto &p : pipes) close(p[0]);
        run_child(look, pipes[0][1], pipes[1][1], pipes[2][1]);
    }
    for (auto &p : pipes) close(p[1]);
    if (pid < 0) {
        for (auto &p : pipes) close(p[0]);
        throw Error(kExitInternal, what + ": cannot start a process to read it: " + std::strerror(errno));
    }
    set_child_for_signals(pid);
    std::string out, err, message;
    int fds[3] = {pipes[0][0], pipes[1][0], pipes[2][0]};
    std::string *dest[3] = {&out, &err, &message};
    drain(fds, dest);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    set_child_for_signals(0);

    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        std::fputs(err.c_str(), stderr);
        return out;
    }
    if (!message.empty()) {
        // The child's own failures (memory, output) keep their status.
        const int said = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
        throw Error(said == kExitInternal || said == kExitOutput ? said : code, message);
    }
#if defined(__SANITIZE_ADDRESS__)
    if (WIFEXITED(status) && WEXITSTATUS(status) == kSanitizerExit)
        throw Error(code, what + ": damaged: its first reading, in a separate process, ended with a "
                                             "memory error (AddressSanitizer)");
#endif
    if (WIFEXITED(status)) {
        std::string said = last_line(err);
        throw Error(code, what + ": rejected: the library ended its first reading with status " +
                                          std::to_string(WEXITSTATUS(status)) + (said.empty() ? "" : " (" + said + ")"));
    }
    const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    if (sig == SIGHUP || sig == SIGINT || sig == SIGQUIT || sig == SIGTERM) {
        std::raise(sig);  // the handler removes the temporary files and exits
        std::_Exit(kExitSignal + sig);
    }
    if (sig == SIGALRM)
        throw Error(code, what + ": damaged: its first reading did not finish within " +
                                          std::to_string(kFirstLookSeconds) + " s");
    throw Error(code, what + ": damaged: its first reading, in a separate process, ended with signal " +
                                      std::to_string(sig) + " (" + strsignal(sig) + ")");
}

}  // namespace quorvane::cli
