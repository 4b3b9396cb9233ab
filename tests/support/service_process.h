#pragma once
// The real service process (QUORVANE_BINARY) for end-to-end tests. It listens
// on the fixed port 8123, so each instance holds an exclusive flock on
// /tmp/quorvane-port-8123.lock (shared with the web layer's process tests) for
// its lifetime: process tests never overlap, even across test binaries run in
// parallel. When a process it did not start holds the port, Ready() is false.

#include <mutex>
#include <string>
#include <thread>

namespace testing_support {

class ServiceProcess {
public:
    ServiceProcess();  // starts it and waits until port 8123 accepts
    ~ServiceProcess();  // SIGTERM to this child only, then waits for it
    bool Ready() const { return ready_; }
    // Everything the process wrote on standard output so far.
    std::string Stdout();

private:
    int lockFd_ = -1;
    int pid_ = -1;
    int outFd_ = -1;
    bool ready_ = false;
    std::mutex m_;
    std::string out_;
    std::thread reader_;
};

struct HttpAnswer {
    int status = 0;
    std::string contentType;
    std::string body;
};

// One GET on 127.0.0.1:8123 over a new connection.
HttpAnswer Get8123(const std::string& target, const std::string& authorization = "");

}  // namespace testing_support
