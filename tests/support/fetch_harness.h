#pragma once
// Runs fetches and handlers the way the service does: on stackful coroutines
// over an io_context with several threads, with a transport made per test.

#include <boost/asio/io_context.hpp>
#include <boost/asio/spawn.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "converter/stream.h"
#include "service/fetch/transport.h"
#include "service/web/context.h"

namespace testing_support {

using Headers = std::vector<std::pair<std::string, std::string>>;  // in the order received

class Loop {
public:
    explicit Loop(int threads = 4);
    ~Loop();
    boost::asio::io_context& Io() { return io_; }
    // Runs `f` on a new coroutine (its own strand) and waits for it to return.
    void Run(std::function<void(boost::asio::yield_context)> f);
    void Stop();

private:
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
};

struct Fetched {
    std::string error;
    int status = 0;
    std::string body;
    converter::ReadResult::Status end = converter::ReadResult::End;
};

// GET `url` and read the body to its end.
Fetched FetchAll(service::fetch::Transport& t, Loop& loop, const std::string& url,
                 const std::string& authorization = "");

// A web::Context over a request given in full.
class FakeContext final : public service::web::Context {
public:
    FakeContext(boost::asio::yield_context y, std::string rawQuery,
                Headers headers = {}, std::string body = "");
    std::string_view Method() const override { return "GET"; }
    std::string_view Path() const override { return "/quorvane"; }
    std::string_view RawQuery() const override { return rawQuery_; }
    std::string_view Header(std::string_view name) const override;
    converter::InputStream& Body() override { return body_; }
    int Status() const override { return status_; }
    bool HandedOver() const override { return handedOver_; }
    void BindingFailed(std::string text) override;
    void String(int status, std::string_view text) override;
    const std::vector<service::web::RecordedError>& Errors() const override { return errors_; }
    boost::asio::yield_context Yield() override { return yield_; }

    std::string answer;

private:
    boost::asio::yield_context yield_;
    std::string rawQuery_;
    Headers headers_;
    std::string bodyBytes_;
    converter::MemoryStream body_;
    int status_ = 200;
    bool handedOver_ = false;
    std::vector<service::web::RecordedError> errors_;
};

struct Handled {
    int status = 0;
    std::string answer;
    std::string stdoutText;
};

// Runs the handler for one request, capturing what it prints on standard output.
Handled RunHandler(Loop& loop, const std::string& rawQuery,
                   Headers headers = {});

// Percent-encodes everything but letters, digits, "-", "." and "_", for
// putting a URL into a query value.
std::string encode(const std::string& s);

// The text of one element of the target's echo record, or "(none)".
std::string field(const std::string& echo, const std::string& name);

}  // namespace testing_support
