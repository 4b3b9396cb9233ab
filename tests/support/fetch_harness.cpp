/*
 * Drives service code from tests on a multithreaded io_context. Loop owns the threads, and Run
 * blocks its caller until one spawned coroutine finishes. FetchAll runs a transport GET inside Run
 * and drains the body. FakeContext records what a handler writes in place of a real connection,
 * and RunHandler runs the service's handler on it while gtest captures standard output. encode and
 * field build and pick apart the text the tests send and receive.
 */
#include "tests/support/fetch_harness.h"

#include <cctype>
#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>
#include <future>

#include "service/quorvane.h"
#include "service/url/url.h"

namespace testing_support {

namespace asio = boost::asio;

// The work guard keeps run() from returning while nothing is queued, so the threads stay alive
// between calls to Run.
Loop::Loop(int threads) : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Loop::~Loop() { Stop(); }

void Loop::Stop() {
    // Dropping the guard lets run() return; clearing the joined threads makes a second Stop, such
    // as the destructor's, do nothing.
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
}

void Loop::Run(std::function<void(asio::yield_context)> f) {
    std::promise<void> done;
    // Each coroutine gets its own strand and a 256 KiB fixed stack; the completion handler moves
    // an exception from f into the promise, so get() rethrows it on the calling thread.
    asio::spawn(asio::make_strand(io_), std::allocator_arg, boost::context::fixedsize_stack(256 * 1024),
                [&](asio::yield_context y) { f(y); },
                [&](std::exception_ptr e) {
                    if (e) {
                        done.set_exception(e);
                    } else {
                        done.set_value();
                    }
                });
    // The lambdas capture f and done by reference, which holds because this wait outlasts the
    // coroutine.
    done.get_future().get();
}

Fetched FetchAll(service::fetch::Transport& t, Loop& loop, const std::string& u,
                 const std::string& authorization) {
    Fetched out;
    loop.Run([&](asio::yield_context y) {
        auto parsed = service::url::Parse(u);
        // A URL that does not parse fills only error: status stays 0 and no request is made.
        if (!parsed.url) {
            out.error = parsed.error;
            return;
        }
        auto r = t.Get(*parsed.url, authorization, y);
        out.error = r.error;
        out.status = r.status;
        if (!r.body) return;
        char buf[8192];
        for (;;) {
            const auto got = r.body->Read(buf, sizeof buf);
            // out.end keeps why reading stopped, End or Failed, so a test can tell a complete body
            // from a broken one.
            if (got.status != converter::ReadResult::Data) {
                out.end = got.status;
                break;
            }
            out.body.append(buf, got.count);
        }
    });
    return out;
}

FakeContext::FakeContext(asio::yield_context y, std::string rawQuery,
                         Headers headers, std::string body)
    : yield_(std::move(y)),
      rawQuery_(std::move(rawQuery)),
      headers_(std::move(headers)),
      bodyBytes_(std::move(body)),
      body_(bodyBytes_) {}

std::string_view FakeContext::Header(std::string_view name) const {
    // Names compare case-insensitively, and the first match in received order wins; a missing
    // header gives an empty view.
    for (const auto& [k, v] : headers_)
        if (k.size() == name.size() &&
            std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
            return v;
    return {};
}

void FakeContext::BindingFailed(std::string text) {
    errors_.push_back({std::move(text), service::web::ErrorKind::Binding});
    // Only the first of BindingFailed or String sets the status: a binding failure before any
    // write answers 400, while a 201 written first survives a later binding failure.
    if (!handedOver_) {
        status_ = 400;
        handedOver_ = true;
    }
}

void FakeContext::String(int status, std::string_view text) {
    if (!handedOver_) {
        status_ = status;
        handedOver_ = true;
    }
    // Text is appended on every call, even after the status is fixed, so answer holds all writes
    // in order.
    answer.append(text);
}

Handled RunHandler(Loop& loop, const std::string& rawQuery, Headers headers) {
    Handled out;
    // Capture starts before the coroutine runs, so anything the handler prints lands in
    // stdoutText.
    testing::internal::CaptureStdout();
    loop.Run([&](asio::yield_context y) {
        FakeContext c(y, rawQuery, std::move(headers));
        service::quorvane(c);
        out.status = c.Status();
        out.answer = c.answer;
    });
    out.stdoutText = testing::internal::GetCapturedStdout();
    return out;
}

std::string encode(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        // Every other byte becomes '%' and two uppercase hex digits, high nibble first: a space
        // turns "a b" into "a%20b".
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string field(const std::string& echo, const std::string& name) {
    const auto open = echo.find("<" + name + ">");
    if (open == std::string::npos) return "(none)";
    // The opening tag is name.size() + 2 bytes long; when no closing tag is found, find returns
    // npos and substr takes the rest of echo.
    const auto start = open + name.size() + 2;
    return echo.substr(start, echo.find("</" + name + ">") - start);
}

}  // namespace testing_support
