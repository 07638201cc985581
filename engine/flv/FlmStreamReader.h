#pragma once
// The reader of one FLM seek index: its head, then one search for the
// seekable position nearest to a time or a byte offset, after which the
// input is closed (a second search fails with "Stream has been consumed").
//
// A failure reading the head is kept and raised again by every later call;
// a failure of a search is raised once, and the reader is closed after any
// search. One reader per input, used by one thread.

#include "flv/FlmStreamHeader.h"
#include "flv/FlvSeekablePosition.h"
#include "platform/InputStream.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

namespace flv {

class FlmStreamReader {
public:
    // Reads nothing yet.
    explicit FlmStreamReader(std::shared_ptr<platform::InputStream> in);

    // MalformedFlmStreamException "FLM stream is missing bytes" or "Caught
    // exception reading underlying stream", and the builder's failures.
    const FlmStreamHeader& getStreamHeader();
    // The searches read the entries from where the head ended, so
    // getStreamHeader comes first. A negative time gives the first entry.
    std::optional<FlvSeekablePosition> getSeekablePositionByTimestamp(int64_t millis);
    std::optional<FlvSeekablePosition> getSeekablePositionByPosition(int64_t position);
    // Closes the input once; later calls do nothing.
    void close();
    bool isClosed() const { return closed_; }

private:
    std::optional<FlvSeekablePosition> search(int64_t target, bool byTimestamp);

    std::shared_ptr<platform::InputStream> in_;
    std::optional<FlmStreamHeader> streamHeader_;
    std::exception_ptr exception_;
    bool closed_ = false;
};

}  // namespace flv
