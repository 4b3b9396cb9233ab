#pragma once
// The handler of GET /quorvane: fetches the document that "target" names and
// answers with its JSON text.

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "service/web/context.h"

namespace service {

struct Result {
    std::string Target;
};

// Makes the process-wide transport (its connection pools), one shard per
// loop. Called once at start-up, before serving.
void StartTransport(const std::vector<boost::asio::io_context*>& loops);

namespace fetch {
class Transport;
}
// Points the handler at another transport (tests: injected proxies, CA,
// deadlines). Not thread-safe against running handlers.
void SetTransportForTesting(fetch::Transport* t);

void quorvane(web::Context& c);

}  // namespace service
