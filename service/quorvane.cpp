// The handler of GET /quorvane.
#include "service/quorvane.h"

#include <memory>
#include <optional>

#include "converter/converter.h"
#include "service/fetch/transport.h"
#include "service/url/form.h"
#include "service/url/url.h"
#include "service/web/output.h"

namespace service {
namespace {

// Leaked on purpose: pooled connections live until the process exits, and no
// static destructor may run after the io_context it is bound to is gone.
fetch::Transport* transport = nullptr;

// One write(2) per line, through the web layer's output so the line lands
// before the request's access-log entry and never inside another line.
void printLine(std::string line) {
    line += '\n';
    web::WriteOut(line);
}

// Query values first, then a declared multipart body's text fields; the first
// failure fixes the answer at 400 and leaves Target empty.
void bind(web::Context& c, Result& r) {
    url::Values values;
    if (auto failure = url::ParseQuery(c.RawQuery(), values)) {
        c.BindingFailed(std::move(*failure));
        return;
    }
    if (auto failure = url::ParseMultipart(c.Header("Content-Type"), c.Body(), values)) {
        c.BindingFailed(std::move(*failure));
        return;
    }
    if (const std::string* target = values.First("target")) r.Target = *target;
}

}  // namespace

void StartTransport(const std::vector<boost::asio::io_context*>& loops) {
    if (transport == nullptr) transport = new fetch::Transport(loops);
}

void SetTransportForTesting(fetch::Transport* t) { transport = t; }

void quorvane(web::Context& c) {
    Result result;
    bind(c, result);

    const url::ParseResult request = url::Parse(result.Target);
    if (!request.url) {
        printLine("Error creating HTTP request: " + request.error);
        return;
    }
    const std::string_view authorization = c.Header("Authorization");

    fetch::Response response = transport->Get(*request.url, authorization, c.Yield());
    if (!response.error.empty()) {
        printLine("Error sending HTTP request: " + response.error);
        return;
    }
    // The body is declared before the text so it closes after the answer.
    const std::unique_ptr<fetch::Body> body = std::move(response.body);
    // The text counts against the conversions' shared budget until written.
    const converter::Answer answer = converter::ConvertHeld(*body);
    c.String(200, answer.json);
}

}  // namespace service
