#pragma once
// One request on a connection: the Context handed to the router, its layers
// and the handler, and the answer writer behind it.
//
// An answer whose body stays within 2,048 bytes is held back and sent with
// "Content-Length" when the router has finished; a longer one is sent as it
// is written, chunked to HTTP/1.1 and close-delimited to HTTP/1.0. Every call
// runs on the connection's coroutine; I/O failures become recorded errors.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "service/web/context.h"
#include "service/web/request.h"

namespace service::web {

struct ServerLimits {
    std::size_t headLimit = (std::size_t{1} << 20) + 4096;
    std::chrono::milliseconds headTimeout{20000};   // to receive a request head
    std::chrono::milliseconds idleTimeout{75000};   // between requests on a connection
    std::chrono::milliseconds writeTimeout{60000};  // without progress while writing
    std::chrono::milliseconds bodyTimeout{30000};   // to read a request body
    std::size_t maxInFlight = 8192;
    std::size_t discardLimit = std::size_t{256} << 10;  // unread body skipped to keep a connection
    std::chrono::milliseconds lingerAfter431{500};
};

// Beast's parser for a request body: it reads the framing (Content-Length or
// chunked) and nothing else.
using BodyParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// Readies `parser` for the body `head` frames; Beast is shown only the
// framing, since the head itself was read and checked already. False when it
// refuses the framing.
bool StartBody(const RequestHead& head, BodyParser& parser);

class Exchange final : public Context {
public:
    Exchange(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
             const RequestHead& head, const boost::asio::ip::tcp::endpoint& peer,
             const boost::asio::ip::tcp::endpoint& local, boost::asio::yield_context yield,
             const ServerLimits& limits);
    ~Exchange() override;
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // Context.
    std::string_view Method() const override { return head_.method; }
    std::string_view Path() const override { return head_.path; }
    std::string_view RawQuery() const override { return head_.rawQuery; }
    std::string_view Header(std::string_view name) const override;
    converter::InputStream& Body() override;
    int Status() const override { return status_; }
    bool HandedOver() const override { return handedOver_; }
    void BindingFailed(std::string text) override;
    void String(int status, std::string_view text) override;
    const std::vector<RecordedError>& Errors() const override { return errors_; }
    boost::asio::yield_context Yield() override { return yield_; }

    // For the router and its layers.
    const RequestHead& Head() const { return head_; }
    const boost::asio::ip::tcp::endpoint& Peer() const { return peer_; }
    void SetStatus(int status);                           // ignored once handed over
    void SetHeader(std::string name, std::string value);  // before the head is sent
    bool HasHeader(std::string_view name) const;
    void Write(std::string_view bytes);  // hands the status over
    void HandOver() { handedOver_ = true; }
    // Ends the answer's body: fixes `status` unless one was handed over, and
    // nothing written afterwards is sent (a failed binding, a fault).
    void Seal(int status);
    void AddError(std::string text, ErrorKind kind) { errors_.push_back({std::move(text), kind}); }
    // Reads and drops up to `limit` body bytes; false when more remain or the read failed.
    bool DiscardBody(std::size_t limit);

    // For the server once the router has returned: sends what is held back,
    // ends the body. Returns whether the connection may carry another request.
    bool Finish();

private:
    class BodyStream final : public converter::InputStream {
    public:
        explicit BodyStream(Exchange& ex) : ex_(ex) {}
        converter::ReadResult Read(char* buf, std::size_t n) override {
            return ex_.readBody(buf, n);
        }

    private:
        Exchange& ex_;
    };

    converter::ReadResult readBody(char* buf, std::size_t n);
    void settleUnreadBody(bool handlerDone);
    std::string headText(bool withLength, std::size_t length);
    std::string commitStreaming();  // the head to send before the first chunk
    bool writeParts(std::initializer_list<std::string_view> parts);
    std::string writeErrorText() const;

    boost::beast::tcp_stream& stream_;
    boost::beast::flat_buffer& buffer_;
    const RequestHead& head_;
    boost::asio::ip::tcp::endpoint peer_;
    boost::asio::ip::tcp::endpoint local_;
    boost::asio::yield_context yield_;
    const ServerLimits& limits_;

    int status_ = 200;
    bool handedOver_ = false;
    bool sealed_ = false;
    std::vector<RecordedError> errors_;
    std::map<std::string, std::string> headers_;  // sorted, as they go out
    std::string pending_;                         // body held back, at most 2,048 bytes
    bool committed_ = false;                      // head sent
    bool chunked_ = false;
    bool connBroken_ = false;
    bool closeAfter_ = false;
    boost::system::error_code lastWriteError_;

    enum class BodyState { Unread, Reading, Done, Failed } bodyState_ = BodyState::Unread;
    bool continueSent_ = false;
    std::chrono::steady_clock::time_point bodyDeadline_{};
    std::optional<BodyParser> parser_;
    BodyStream body_{*this};
};

// Text of an endpoint as the logs show it: "127.0.0.1:8123", "[::1]:8123";
// an IPv4 peer on a dual-stack socket shows as IPv4.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep);
boost::asio::ip::address Unmapped(const boost::asio::ip::address& a);

}  // namespace service::web
