#include "output_file.h"

#include "errors.h"
#include "interrupt.h"
#include "../input_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace quorvane::cli {
namespace {

// Directory ("." when the path has none) and last component of a path.
void split_path(const std::string &path, std::string &dir, std::string &base)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        dir = ".";
        base = path;
    } else {
        dir = slash == 0 ? "/" : path.substr(0, slash);
        base = path.substr(slash + 1);
    }
}

// Start of process `pid`, seconds since 1970, from /proc; < 0 when unknown.
// Whole seconds: the boot time /proc gives is rounded to one.
double process_start_time(pid_t pid)
{
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat_file, line)) return -1;
    size_t paren = line.rfind(')');  // the command name may hold spaces and parentheses
    if (paren == std::string::npos) return -1;
    std::istringstream fields(line.substr(paren + 1));
    std::string field;
    unsigned long long ticks = 0;
    for (int i = 3; i <= 22 && fields >> field; ++i)  // field 22: start time in clock ticks after boot
        if (i == 22) ticks = std::strtoull(field.c_str(), nullptr, 10);
    if (ticks == 0) return -1;
    std::ifstream proc_stat("/proc/stat");
    long long boot = -1;
    for (std::string key; proc_stat >> key;) {
        if (key == "btime") {
            proc_stat >> boot;
            break;
        }
        std::getline(proc_stat, key);
    }
    long hz = sysconf(_SC_CLK_TCK);
    if (boot < 0 || hz <= 0) return -1;
    return static_cast<double>(boot) + static_cast<double>(ticks) / static_cast<double>(hz);
}

bool run_is_over(pid_t pid, const struct stat &st)
{
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    // A process has the pid.  It wrote the file only if it had started by
    // the time the file was last written; 2 s cover the rounding of both.
    double start = process_start_time(pid);
    // No start time: the process may have ended in between.
    if (start <= 0) return kill(pid, 0) != 0 && errno == ESRCH;
    return static_cast<double>(st.st_mtime) < start - 2.0;
}

// Identity of a file for comparisons: device and inode when it exists,
// else its path with the directory resolved.
struct FileId {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string resolved;
    mode_t mode = 0;
};

FileId identify(const std::string &path)
{
    FileId id;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        id.exists = true;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        id.mode = st.st_mode;
    }
    std::string dir, base;
    split_path(path, dir, base);
    std::unique_ptr<char, decltype(&std::free)> real(realpath(dir.c_str(), nullptr), &std::free);
    id.resolved = real ? std::string(real.get()) + "/" + base : path;
    return id;
}

bool same_file(const FileId &a, const FileId &b)
{
    if (a.exists && b.exists) return a.dev == b.dev && a.ino == b.ino;
    return a.resolved == b.resolved;
}

// Removes a temporary entry: a file or a link is unlinked (unlink never
// follows one); a directory loses the one file this program puts there
// and is removed (anything else in it keeps it, and nothing in it is
// followed).  True when the entry is gone.
bool remove_temporary_entry(const std::string &path, const std::string &base)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) return unlink(path.c_str()) == 0;
    unlink((path + "/" + base).c_str());
    return rmdir(path.c_str()) == 0;
}

// Calls `f` for every entry <base>.tmp<pid> beside `final_path`, with its
// lstat (links are not followed).
template <class F>
void for_each_temporary(const std::string &final_path, F f)
{
    std::string dir, base;
    split_path(final_path, dir, base);
    const std::string prefix = base + ".tmp";
    struct Closer {
        void operator()(DIR *p) const { closedir(p); }
    };
    std::unique_ptr<DIR, Closer> d(opendir(dir.c_str()));
    if (!d) return;
    while (dirent *e = readdir(d.get())) {
        const char *name = e->d_name;
        if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0) continue;
        const char *digits = name + prefix.size();
        size_t n = std::strspn(digits, "0123456789");
        if (n == 0 || n > 9 || digits[n] != '\0') continue;
        pid_t pid = static_cast<pid_t>(std::strtol(digits, nullptr, 10));
        std::string path = dir + "/" + name;
        struct stat st;
        if (pid <= 0 || lstat(path.c_str(), &st) != 0) continue;
        f(path, pid, st);
    }
}

// The pid of a name <something>.tmp<pid>, or 0 when the name is not one.
pid_t temporary_pid(const char *name, std::string *something)
{
    const char *tmp = nullptr;
    for (const char *p = std::strstr(name, ".tmp"); p; p = std::strstr(p + 1, ".tmp")) tmp = p;
    if (!tmp || tmp == name) return 0;
    const char *digits = tmp + 4;
    const size_t n = std::strspn(digits, "0123456789");
    if (n == 0 || n > 9 || digits[n] != '\0') return 0;
    if (something) something->assign(name, static_cast<size_t>(tmp - name));
    return static_cast<pid_t>(std::strtol(digits, nullptr, 10));
}

struct FdCloser {
    int fd;
    ~FdCloser()
    {
        if (fd >= 0) close(fd);
    }
};

// Removes entry `name` of the directory open as dir_fd if it is a private
// directory an ended run of this program made there: a real directory (a
// link is never followed), ours, mode 0700, holding nothing but a regular
// file of its output's name.  Everything is done relative to descriptors,
// so an entry swapped in between is never entered.
bool remove_private_directory(int dir_fd, const char *name, const std::string &output, pid_t pid)
{
    struct stat st;
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    auto ours = [](const struct stat &s) {
        return S_ISDIR(s.st_mode) && s.st_uid == geteuid() && (s.st_mode & 07777) == 0700;
    };
    if (!ours(st) || !run_is_over(pid, st)) return false;
    FdCloser sub{openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    struct stat opened;
    if (sub.fd < 0 || fstat(sub.fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino ||
        !ours(opened))
        return false;
    struct stat inside;
    if (fstatat(sub.fd, output.c_str(), &inside, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(inside.st_mode))
        unlinkat(sub.fd, output.c_str(), 0);
    // Fails while anything else is left in it, which then keeps it.
    return unlinkat(dir_fd, name, AT_REMOVEDIR) == 0;
}

// The pid of another live run that has claimed `final_path` (its private
// directory is there), or 0.
pid_t live_claim(const std::string &final_path)
{
    pid_t found = 0;
    const pid_t me = getpid();
    for_each_temporary(final_path, [&](const std::string &, pid_t pid, const struct stat &st) {
        if (pid != me && S_ISDIR(st.st_mode) && !run_is_over(pid, st)) found = pid;
    });
    return found;
}

// The temporary's directory name, <name>.tmp<pid>, is longer than the
// output's name: refuse a name the file system would then not take.
void check_name_length(const std::string &what, const std::string &final_path)
{
    std::string dir, base;
    split_path(final_path, dir, base);
    long max = pathconf(dir.c_str(), _PC_NAME_MAX);
    if (max <= 0) max = NAME_MAX;
    const size_t suffix = std::string(".tmp").size() + std::to_string(getpid()).size();
    if (base.size() + suffix > static_cast<size_t>(max))
        throw Error(kExitOutput, what + " " + final_path + ": file name too long once the temporary suffix is added (" +
                                     std::to_string(base.size()) + " + " + std::to_string(suffix) + " bytes; at most " +
                                     std::to_string(max) + ")");
}

}  // namespace

OutputFile::OutputFile(const std::string &what, const std::string &final_path)
    : what_(what), final_(final_path), dir_(final_path + ".tmp" + std::to_string(getpid()))
{
    std::string dir, base;
    split_path(final_, dir, base);
    temp_ = dir_ + "/" + base;
    check_name_length(what_, final_);
    remove_stale_temporaries(final_);
    remove_ended_runs_directories(dir);
    // Registered first: a signal while the directory is being made removes it.
    dir_slot_ = register_temporary(dir_);
    slot_ = register_temporary(temp_);
    // An entry of this name was not made by a live run: the pid is this
    // process's.  A planted one is removed without following it, once.
    bool made = mkdir(dir_.c_str(), 0700) == 0;
    if (!made && errno == EEXIST) {
        remove_temporary_entry(dir_, base);
        made = mkdir(dir_.c_str(), 0700) == 0;
    }
    if (!made) {
        const std::string why = errno == EEXIST ? "it exists already (made by another process)" : std::strerror(errno);
        forget_temporary(slot_);
        forget_temporary(dir_slot_);
        throw Error(kExitOutput, what_ + " " + final_ + ": cannot make the temporary directory " + dir_ + ": " + why);
    }
    const pid_t other = live_claim(final_);
    if (other > 0) {
        rmdir(dir_.c_str());
        forget_temporary(slot_);
        forget_temporary(dir_slot_);
        throw Error(kExitOutput, what_ + " " + final_ + ": another run (pid " + std::to_string(other) +
                                     ") is writing it; runs that share an output do not run at once");
    }
}

OutputFile::~OutputFile()
{
    if (!committed_) unlink(temp_.c_str());
    rmdir(dir_.c_str());
    forget_temporary(slot_);
    forget_temporary(dir_slot_);
}

void commit_outputs(const std::vector<OutputFile *> &outputs)
{
    SignalsHeld held;
    std::vector<OutputFile *> done;
    for (OutputFile *o : outputs) {
        if (!o) continue;
        // The file in the private directory is what this run wrote; the
        // rename replaces whatever the final name was (a link included)
        // with it, never following anything.
        struct stat st;
        const bool regular = lstat(o->temp_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        if (!regular || std::rename(o->temp_.c_str(), o->final_.c_str()) != 0) {
            std::string why = regular ? std::strerror(errno) : "its temporary is not a regular file";
            std::string removed;
            for (OutputFile *d : done) {
                std::remove(d->final_.c_str());
                removed += (removed.empty() ? "; removed " : ", ") + d->what_ + " " + d->final_ + " again";
            }
            throw Error(kExitOutput, o->what_ + " " + o->final_ + ": cannot rename into place: " + why + removed);
        }
        o->committed_ = true;
        forget_temporary(o->slot_);
        done.push_back(o);
    }
}

int remove_stale_temporaries(const std::string &final_path)
{
    std::string dir, base;
    split_path(final_path, dir, base);
    int removed = 0;
    for_each_temporary(final_path, [&](const std::string &path, pid_t pid, const struct stat &st) {
        if (run_is_over(pid, st) && remove_temporary_entry(path, base)) ++removed;
    });
    return removed;
}

int remove_ended_runs_directories(const std::string &dir)
{
    FdCloser dir_fd{open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir_fd.fd < 0) return 0;
    // The listing reads the same directory through a descriptor of its own.
    struct Closer {
        void operator()(DIR *p) const { closedir(p); }
    };
    const int list_fd = fcntl(dir_fd.fd, F_DUPFD_CLOEXEC, 0);
    std::unique_ptr<DIR, Closer> d(list_fd >= 0 ? fdopendir(list_fd) : nullptr);
    if (!d) {
        if (list_fd >= 0) close(list_fd);
        return 0;
    }
    const pid_t me = getpid();
    int removed = 0;
    while (dirent *e = readdir(d.get())) {
        std::string output;
        const pid_t pid = temporary_pid(e->d_name, &output);
        if (pid <= 0 || pid == me || output == "." || output == "..") continue;
        if (remove_private_directory(dir_fd.fd, e->d_name, output, pid)) ++removed;
    }
    return removed;
}

void check_outputs(const std::vector<NamedFile> &outputs, const std::vector<NamedFile> &inputs)
{
    std::vector<FileId> out_ids;
    for (const NamedFile &o : outputs) out_ids.push_back(o.path.empty() ? FileId{} : identify(o.path));
    for (size_t k = 0; k < outputs.size(); ++k) {
        const NamedFile &o = outputs[k];
        if (o.path.empty()) continue;
        const FileId &id = out_ids[k];
        const std::string named = "process: " + o.option + " " + o.path;
        for (const NamedFile &in : inputs)
            if (!in.path.empty() && same_file(id, identify(in.path)))
                throw Error(kExitUsage, named + " is the " + in.what + " itself (" + in.option + ")");
        for (size_t j = 0; j < k; ++j)
            if (!outputs[j].path.empty() && same_file(id, out_ids[j]))
                throw Error(kExitUsage, named + " is the " + outputs[j].what + " itself (" + outputs[j].option + ")");
        if (id.exists && !S_ISREG(id.mode))
            throw Error(kExitUsage, named + " exists and is " + file_type_text(id.mode) +
                                        "; only a regular file is replaced");
        std::string dir, base;
        split_path(o.path, dir, base);
        struct stat st;
        const std::string where = "process: " + o.what + " " + o.path + ": its directory " + dir;
        if (stat(dir.c_str(), &st) != 0)
            throw Error(kExitOutput, where + (errno == ENOENT ? std::string(" does not exist")
                                                              : " cannot be examined: " + std::string(std::strerror(errno))));
        if (!S_ISDIR(st.st_mode)) throw Error(kExitOutput, where + " is not a directory");
        if (access(dir.c_str(), W_OK | X_OK) != 0)
            throw Error(kExitOutput, where + " is not writable: " + std::strerror(errno));
        check_name_length("process: " + o.what, o.path);
    }
}

}  // namespace quorvane::cli
