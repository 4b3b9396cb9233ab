// Placeholder: quotes without escaping until the full rules land.
#include "service/url/quote.h"

namespace service::url {

std::string Quote(std::string_view s) { return "\"" + std::string(s) + "\""; }

}  // namespace service::url
