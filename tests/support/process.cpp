/*
 * Starts the service binary as a child process and gives tests ways to reach it and read what it
 * wrote. The constructor first probes, in a throwaway child, whether a network namespace with a
 * working loopback can be made. If so, the child gets a namespace of its own; if not, a file lock
 * serializes tests on the machine's port 8123. Standard output and error go to memory files, or
 * standard output to a pseudo-terminal on request, which Out and Err read back. The destructor
 * kills the child and fails the test on any sanitizer report.
 */
#include "tests/support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "tests/support/web_fixture.h"

namespace testing_support {

namespace {

constexpr unsigned short kPort = 8123;

int listenOn(unsigned short port) {
    // With IPV6_V6ONLY off, one IPv6 socket also takes IPv4, so binding it shows whether the port
    // is held over either family.
    const int s = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (s < 0) return -1;
    const int off = 0, on = 1;
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_any;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 16) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

bool loopbackUp() {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return false;
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    ::close(s);
    return ok;
}

}  // namespace

QuorvaneProcess::QuorvaneProcess(ProcessOptions options) {
    // Probe once whether this test may make network namespaces.
    bool isolate = false;
    {
        int probe[2];
        if (::pipe(probe) == 0) {
            const pid_t p = ::fork();
            if (p == 0) {
                // unshare runs in a child so the test process itself stays in its own namespace.
                char ok = ::unshare(CLONE_NEWNET) == 0 && loopbackUp() ? 1 : 0;
                (void)!::write(probe[1], &ok, 1);
                ::_exit(0);
            }
            char ok = 0;
            (void)!::read(probe[0], &ok, 1);
            ::waitpid(p, nullptr, 0);
            ::close(probe[0]);
            ::close(probe[1]);
            isolate = ok == 1;
        }
    }
    if (!isolate) {
        lockFd_ = ::open("/tmp/quorvane-port-8123.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666);
        // The lock is held until the destructor closes lockFd_, so tests without isolation take
        // port 8123 one at a time.
        if (lockFd_ >= 0) ::flock(lockFd_, LOCK_EX);
        if (!options.occupyPort) {
            // Binding and closing at once only checks that the port is free; the child binds it
            // later.
            const int s = listenOn(kPort);
            if (s < 0) {
                skip_ = "port 8123 is taken and no network namespace can be made";
                return;
            }
            ::close(s);
        }
    }

    // Without isolation this process holds the port itself; with isolation the child takes it
    // before exec, since a socket made here would sit in the wrong namespace.
    if (options.occupyPort && !isolate) heldPort_ = listenOn(kPort);
    // Memory files keep everything the child writes without a reader draining them while it runs.
    outFd_ = ::memfd_create("stdout", MFD_CLOEXEC);
    errFd_ = ::memfd_create("stderr", MFD_CLOEXEC);
    int ptySlave = -1;
    if (options.terminal) {
        ptyMaster_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ::grantpt(ptyMaster_);
        ::unlockpt(ptyMaster_);
        // The slave side is opened here so raw mode is set before the child inherits it; the
        // parent closes its copy after the fork.
        ptySlave = ::open(::ptsname(ptyMaster_), O_RDWR | O_NOCTTY);
        termios t{};
        ::tcgetattr(ptySlave, &t);
        ::cfmakeraw(&t);  // bytes as written: no "\r" before each "\n"
        ::tcsetattr(ptySlave, TCSANOW, &t);
    }
    // The child sees only PATH, TZ, the sanitizer options copied from the test's environment, and
    // options.env, which comes last.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TZ=UTC"};
    // A sanitizer build of the process reports as the tests' own build does.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    for (auto& e : options.env) env.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string binary = QUORVANE_BINARY;
    char* argv[] = {binary.data(), nullptr};

    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        char ok = 1;
        // On failure the child still reports through the ready pipe and execs; the parent then
        // sets a skip reason.
        if (isolate && (::unshare(CLONE_NEWNET) != 0 || !loopbackUp())) ok = 0;
        if (options.occupyPort && isolate) {
            // Inherited across exec: the process finds its own port taken.
            const int s = listenOn(kPort);
            if (s < 0) ok = 0;
        }
        const int outTarget = options.terminal ? ptySlave : outFd_;
        ::dup2(outTarget, 1);
        ::dup2(errFd_, 2);
        const int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, 0);
        if (options.fileLimit != 0) {
            // Soft and hard limits are both set, so the child cannot raise its limit again.
            const rlimit lim{options.fileLimit, options.fileLimit};
            ::setrlimit(RLIMIT_NOFILE, &lim);
        }
        (void)!::write(ready[1], &ok, 1);
        ::close(ready[0]);
        ::close(ready[1]);
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    if (ptySlave >= 0) ::close(ptySlave);
    char ok = 0;
    ::close(ready[1]);
    (void)!::read(ready[0], &ok, 1);
    ::close(ready[0]);
    if (isolate)
        nsFd_ = ::open(("/proc/" + std::to_string(pid_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    if (!ok) skip_ = "could not prepare the process's network";
}

QuorvaneProcess::~QuorvaneProcess() {
    Kill();
    // A sanitizer's report from the process fails the test that ran it,
    // whatever that test looked at.
    if (errFd_ >= 0) {
        // Kill comes first so the error output is complete when it is scanned.
        const std::string err = ReadFd(errFd_);
        for (const char* mark : {"WARNING: ThreadSanitizer:", "ERROR: AddressSanitizer:",
                                 "ERROR: LeakSanitizer:", ": runtime error: "})
            if (err.find(mark) != std::string::npos) {
                ADD_FAILURE() << "sanitizer report from the process:\n" << err;
                break;
            }
    }
    for (int fd : {nsFd_, outFd_, errFd_, ptyMaster_, heldPort_, lockFd_})
        if (fd >= 0) ::close(fd);
}

void QuorvaneProcess::InNamespace(const std::function<void()>& fn) {
    // setns changes only the calling thread; a socket stays in the namespace
    // it was made in.
    std::thread([&] {
        // If setns fails, fn is not run at all.
        if (nsFd_ >= 0 && ::setns(nsFd_, CLONE_NEWNET) != 0) return;
        fn();
    }).join();
}

int QuorvaneProcess::openSocketInNamespace() {
    int fd = -1;
    // The socket is made on the namespace thread but stays bound to that namespace when used from
    // other threads.
    InNamespace([&] { fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    return fd;
}

int QuorvaneProcess::Connect(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Retries every 10 ms until the deadline, since the child may not listen yet; each attempt
    // uses a fresh socket.
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = openSocketInNamespace();
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
        if (fd >= 0) ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

int QuorvaneProcess::Wait(std::chrono::milliseconds timeout) {
    if (pid_ < 0) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            // An exit by signal is reported as 128 plus the signal number, so SIGKILL gives 137;
            // once the child is reaped, later calls return the saved status.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

void QuorvaneProcess::Kill() {
    // Does nothing once the child has been reaped by Wait or an earlier Kill; the waitpid reaps
    // it.
    if (pid_ < 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
}

std::string QuorvaneProcess::Out() {
    // The terminal is drained without waiting and added to ptyBytes_, so each call returns all the
    // terminal output seen so far.
    if (ptyMaster_ < 0) return ReadFd(outFd_);
    for (;;) {
        pollfd p{ptyMaster_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) break;
        char buf[4096];
        const ssize_t n = ::read(ptyMaster_, buf, sizeof buf);
        if (n <= 0) break;
        ptyBytes_.append(buf, static_cast<std::size_t>(n));
    }
    return ptyBytes_;
}

std::string QuorvaneProcess::Err() {
    // A sanitizer build announces once that it watches the coroutines' stack
    // switches; that notice is no output of the process.
    std::string err = ReadFd(errFd_);
    const std::string notice = "WARNING: ASan doesn't fully support makecontext/swapcontext";
    if (const auto at = err.find(notice);
        at != std::string::npos && err.rfind("==", at) != std::string::npos) {
        const auto start = err.rfind("\n", at);
        const auto from = start == std::string::npos ? 0 : start + 1;
        const auto end = err.find('\n', at);
        err.erase(from, end == std::string::npos ? std::string::npos : end - from + 1);
    }
    return err;
}

}  // namespace testing_support
