/*
 * Reads the head of an FLM index from a stream and runs one search over what follows it. The head,
 * or its failure, is kept after the first read; a search goes on from the stream's current
 * position and then closes it.
 */
#include "flv/FlmStreamReader.h"

#include "flv/FlmConstants.h"
#include "flv/FlmException.h"
#include "flv/FlmStreamHeaderBuilder.h"
#include "flv/FlvSeekablePositionSeeker.h"
#include "platform/Exception.h"
#include "platform/Logging.h"

#include <array>

namespace flv {

namespace {

log4cxx::LoggerPtr logger() {
    static auto l = platform::Logging::getLogger("com.tandrix.flv.FlmStreamReader");
    return l;
}

}  // namespace

FlmStreamReader::FlmStreamReader(std::shared_ptr<platform::InputStream> in) : in_(std::move(in)) {
    if (!in_) throw platform::NullPointerException("Null FLM input stream");
}

const FlmStreamHeader& FlmStreamReader::getStreamHeader() {
    if (streamHeader_) return *streamHeader_;
    if (exception_) std::rethrow_exception(exception_);
    try {
        std::array<uint8_t, FlmConstants::STREAM_HEADER_SIZE> buf{};
        int32_t got = 0;
        try {
            // A read may return fewer bytes than asked for. Exactly 24 are consumed, which leaves
            // the stream at the first entry.
            while (got < FlmConstants::STREAM_HEADER_SIZE) {
                int32_t n = in_->read(buf.data(), got, FlmConstants::STREAM_HEADER_SIZE - got);
                if (n < 0) throw MalformedFlmStreamException("FLM stream is missing bytes");
                got += n;
            }
        } catch (const platform::IOException&) {
            // Turned into an FLM failure so that the outer handler keeps it, with the original as
            // its cause.
            throw MalformedFlmStreamException("Caught exception reading underlying stream", std::current_exception());
        }
        streamHeader_ = FlmStreamHeaderBuilder::build(buf.data(), buf.size(), 0);
    } catch (const FlmException&) {
        exception_ = std::current_exception();
        throw;
    }
    return *streamHeader_;
}

std::optional<FlvSeekablePosition> FlmStreamReader::getSeekablePositionByTimestamp(int64_t millis) {
    return search(millis, true);
}

std::optional<FlvSeekablePosition> FlmStreamReader::getSeekablePositionByPosition(int64_t position) {
    return search(position, false);
}

std::optional<FlvSeekablePosition> FlmStreamReader::search(int64_t target, bool byTimestamp) {
    // Comes before the closed test, so a bad head is reported as such even after close.
    if (exception_) std::rethrow_exception(exception_);
    if (closed_) throw FlmException("Stream has been consumed");
    // Its destructor closes the reader on return and on a throw alike.
    struct CloseAtEnd {
        FlmStreamReader& reader;
        ~CloseAtEnd() { reader.close(); }
    } closeAtEnd{*this};
    try {
        return FlvSeekablePositionSeeker::seek(in_.get(), target, byTimestamp);
    } catch (const platform::IOException&) {
        throw FlmException("Caught exception finding a seekable position", std::current_exception());
    }
}

void FlmStreamReader::close() {
    if (closed_) return;
    // Set before the input is closed, so a failing close is not tried again. The failure is only
    // logged, since close also runs from a destructor, where an escaping exception would end the
    // program.
    closed_ = true;
    try {
        in_->close();
    } catch (const std::exception& e) {
        LOG4CXX_DEBUG(logger(), "Caught exception closing stream: " << platform::describe(e));
    }
}

}  // namespace flv
