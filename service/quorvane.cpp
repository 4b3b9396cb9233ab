// Placeholder until the handler and its fetch land: answers 200 with nothing.
#include "service/quorvane.h"

namespace service {

void StartTransport(boost::asio::io_context&) {}

void quorvane(web::Context&) {}

}  // namespace service
