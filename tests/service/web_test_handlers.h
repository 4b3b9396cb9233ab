/*
 * Dispatches one test request on its raw query string to a canned behavior: a sized body, a
 * binding failure, exceptions thrown before or after a write, an echo of the request body, a line
 * printed through WriteOut, timer-delayed answers, and an echo of the authorization header. routes
 * registers this one handler on GET /quorvane, and a query that matches no branch writes nothing.
 */
#pragma once
// Handlers that exercise the web layer in-process tests: chosen by the
// query string of GET /quorvane.

#include <boost/asio/steady_timer.hpp>
#include <stdexcept>
#include <string>

#include "service/web/output.h"
#include "service/web/router.h"

namespace web_test {

inline void testHandler(service::web::Context& c) {
    const std::string q(c.RawQuery());
    // rfind at position 0 tests for the prefix, so "n=5" answers five 'x' bytes; std::stoul throws
    // on a count that is not a number.
    if (q.rfind("n=", 0) == 0) {
        c.String(200, std::string(std::stoul(q.substr(2)), 'x'));
    } else if (q == "bind") {
        c.BindingFailed("bad escape");
        // Written after BindingFailed to show how a later write is treated once the binding
        // failure has answered.
        c.String(200, "ignored");
    } else if (q == "throw") {
        throw std::runtime_error("boom");
    } else if (q == "throw-after-write") {
        c.String(201, "early");
        throw std::runtime_error("late");
    } else if (q == "echo") {
        std::string body;
        char buf[1000];
        for (;;) {
            const auto r = c.Body().Read(buf, sizeof buf);
            // End and Failed both stop the loop, but only Failed leaves a "<failed>" marker, so a
            // broken read shows in the echo.
            if (r.status != converter::ReadResult::Data) {
                if (r.status == converter::ReadResult::Failed) body += "<failed>";
                break;
            }
            body.append(buf, r.count);
        }
        c.String(200, body);
    } else if (q == "line") {
        service::web::WriteOut(
            "Error sending HTTP request: Get \"\": unsupported protocol scheme \"\"\n");
    } else if (q.rfind("slow-stream", 0) == 0) {
        // Waits for the caller to go away, then writes a long body in pieces.
        boost::asio::steady_timer t(c.Yield().get_executor(), std::chrono::milliseconds(200));
        boost::system::error_code ec;
        // Binding the error code to the yield puts a timer error or cancellation into ec instead
        // of throwing it out of the handler.
        t.async_wait(c.Yield()[ec]);
        // Fifty writes of 100000 bytes each, five million bytes in all.
        for (int i = 0; i < 50; ++i) c.String(200, std::string(100000, 'y'));
    } else if (q == "sleep") {
        boost::asio::steady_timer t(c.Yield().get_executor(), std::chrono::milliseconds(300));
        boost::system::error_code ec;
        t.async_wait(c.Yield()[ec]);
        c.String(200, "slept");
    } else if (q == "header") {
        c.String(200, std::string(c.Header("authorization")));
    }
}

inline void routes(service::web::Router& r) { r.Get("/quorvane", testHandler); }

}  // namespace web_test
