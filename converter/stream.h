#pragma once
// The byte stream the converter reads a document from.
//
// One operation: read up to n bytes. The stream may block or, in the service,
// suspend the calling coroutine until bytes arrive; the converter never
// assumes anything about how the document is split into reads.

#include <cstddef>
#include <string>
#include <string_view>

namespace converter {

struct ReadResult {
    enum Status { Data, End, Failed };
    Status status;
    std::size_t count;  // bytes written to the buffer; > 0 exactly when status == Data
};

class InputStream {
public:
    virtual ~InputStream() = default;
    // Reads at most n (> 0) bytes into buf. End and Failed are final: the
    // converter reads no further after either.
    virtual ReadResult Read(char* buf, std::size_t n) = 0;
};

// A stream over bytes held in memory, handed out in reads of at most `chunk`
// bytes (0: as much as asked for).
class MemoryStream final : public InputStream {
public:
    explicit MemoryStream(std::string_view bytes, std::size_t chunk = 0)
        : bytes_(bytes), chunk_(chunk) {}
    ReadResult Read(char* buf, std::size_t n) override;

private:
    std::string_view bytes_;
    std::size_t chunk_;
};

}  // namespace converter
