#pragma once
// Runs the real executable for process tests. The process listens on the
// fixed port 8123, so each one gets a network namespace of its own (with only
// loopback) when the test runs as root: tests then never meet each other or
// another server on the machine. Without that right they share the machine's
// port under a file lock, and skip when someone else holds the port.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

struct ProcessOptions {
    std::vector<std::string> env;  // "NAME=value" added to a minimal environment
    bool occupyPort = false;       // port 8123 taken before the process starts
    bool terminal = false;         // standard output on a pseudo-terminal
    unsigned fileLimit = 0;        // when set, the process's hard and soft open-file limit
};

class QuorvaneProcess {
public:
    explicit QuorvaneProcess(ProcessOptions options);
    ~QuorvaneProcess();
    QuorvaneProcess(const QuorvaneProcess&) = delete;
    QuorvaneProcess& operator=(const QuorvaneProcess&) = delete;

    // Empty when the process could not be started in isolation and the
    // shared port is taken: the test should skip.
    std::string SkipReason() const { return skip_; }
    // A socket connected to port 8123 of the process, retried until it
    // listens; -1 when it never does.
    int Connect(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Waits for the exit; -1 when it has not ended in time.
    int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    void Kill();
    int Pid() const { return pid_; }
    // Runs `fn` on a thread inside the process's network namespace (on this
    // one when it has none), so that sockets and servers made there meet it.
    void InNamespace(const std::function<void()>& fn);
    std::string Out();  // standard output (or the terminal's bytes) so far
    std::string Err();

private:
    int openSocketInNamespace();
    std::string skip_;
    int pid_ = -1;
    int status_ = -1;
    int nsFd_ = -1;
    int lockFd_ = -1;
    int heldPort_ = -1;
    int outFd_ = -1, errFd_ = -1, ptyMaster_ = -1;
    std::string ptyBytes_;
};

}  // namespace testing_support
