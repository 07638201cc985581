#pragma once
// A request to a gateway to keep resources available at this engine's peer
// server for a while. Its wire form is US-ASCII lines ended by CR LF: the
// peer server's base URL (or "null"), the duration in milliseconds, then one
// resource per line.

#include "platform/InputStream.h"
#include "platform/OutputStream.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace mesh {

class LeaseRequest {
public:
    // Empty, to be filled by readExternal.
    LeaseRequest() = default;
    // platform::IllegalArgumentException when the base holds a CR or LF, or
    // a resource is not writable (below).
    LeaseRequest(std::optional<std::string> n2rBase, int64_t requestedDuration, std::set<std::string> resources);

    // Whether a resource can stand in the wire form: no CR or LF, and not
    // blank (which the reader takes for the end of the list).
    static bool isWritableResource(std::string_view resource);

    const std::optional<std::string>& getN2rBase() const noexcept { return n2rBase_; }
    int64_t getRequestedDuration() const noexcept { return requestedDuration_; }
    const std::set<std::string>& getResources() const noexcept { return resources_; }

    // Writes the wire form and flushes; the stream stays open. A character
    // outside US-ASCII is written as one "?".
    void writeExternal(platform::OutputStream& out) const;

    // Replaces the fields with what the stream holds. A byte above 7F reads as
    // U+FFFD; a line ends at LF, CR or CR LF; the resources end at the end of
    // the stream or at the first line that is empty once trimmed.
    // IOException "Premature end of LeaseRequest: n2rBase line missing.",
    // "Premature end of LeaseRequest: duration line missing." or "Corrupt
    // LeaseRequest: duration line non-numeric.".
    void readExternal(platform::InputStream& in);

    std::string toString() const;

    friend bool operator==(const LeaseRequest&, const LeaseRequest&) = default;

private:
    std::optional<std::string> n2rBase_;
    int64_t requestedDuration_ = 0;
    std::set<std::string> resources_;
};

}  // namespace mesh
