#pragma once
// What the web layer hands a route handler for one request: the request as
// received, the answer state, and the connection's coroutine.
//
// A Context lives on the coroutine that serves the caller's connection; every
// call on it happens on that coroutine. Nothing here throws for I/O failures:
// they are recorded against the request instead.
//
// A handler's own lines for standard output go through web::WriteOut
// (service/web/output.h): one write(2) each, unbuffered, so they stay whole
// and come before the request's access-log entry.

#include <boost/asio/spawn.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "converter/stream.h"

namespace service::web {

enum class ErrorKind { Private, Binding };

struct RecordedError {
    std::string text;
    ErrorKind kind;
};

class Context {
public:
    virtual ~Context() = default;

    // The request.
    virtual std::string_view Method() const = 0;
    virtual std::string_view Path() const = 0;      // decoded (percent escapes resolved)
    virtual std::string_view RawQuery() const = 0;  // as received, without the "?"
    // First value stored under the header name (letter case ignored), or "".
    virtual std::string_view Header(std::string_view name) const = 0;
    // The request body, read on demand from the connection. Reading suspends
    // the coroutine; End after the last byte, Failed when the connection breaks
    // or a deadline passes.
    virtual converter::InputStream& Body() = 0;

    // The answer state.
    virtual int Status() const = 0;
    virtual bool HandedOver() const = 0;
    // A request whose form values cannot be bound: records a binding error and
    // hands status 400 over at once; the caller gets 400 with an empty body.
    virtual void BindingFailed(std::string text) = 0;
    // Text answer: sets the status (ignored once handed over), sets
    // "Content-Type: text/plain; charset=utf-8" unless one is set, and writes
    // `text` unchanged. A failed write is recorded as a private error.
    virtual void String(int status, std::string_view text) = 0;
    virtual const std::vector<RecordedError>& Errors() const = 0;

    // The coroutine serving this connection, for handlers that wait on I/O.
    virtual boost::asio::yield_context Yield() = 0;
};

}  // namespace service::web
