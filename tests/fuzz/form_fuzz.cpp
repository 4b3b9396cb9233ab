// ParseQuery and ParseMultipart never crash, and the multipart reader keeps
// to its limits whatever the chunking. Input: one byte for the chunk size,
// then a content type line, then the body; the body is also read as
// multipart with a fixed boundary so that the fuzzer need not find one.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "converter/stream.h"
#include "service/url/form.h"

namespace {

void multipart(std::string_view contentType, std::string_view body, std::size_t chunk) {
    const service::url::MultipartLimits limits{.maxTextBytes = 64, .maxParts = 8};
    converter::MemoryStream stream(body, chunk);
    service::url::Values out;
    const auto err = service::url::ParseMultipart(contentType, stream, out, limits);
    std::size_t text = 0;
    for (const auto& [k, v] : out.items) text += k.size() + v.size();
    if (text > limits.maxTextBytes || out.items.size() > limits.maxParts) std::abort();
    (void)err;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    service::url::Values query;
    (void)service::url::ParseQuery(in, query);
    if (in.empty()) return 0;
    const std::size_t chunk = 1 + static_cast<unsigned char>(in[0]) % 16;
    in.remove_prefix(1);
    const auto nl = in.find('\n');
    if (nl != std::string_view::npos) multipart(in.substr(0, nl), in.substr(nl + 1), chunk);
    multipart("multipart/form-data; boundary=b", in, chunk);
    return 0;
}
