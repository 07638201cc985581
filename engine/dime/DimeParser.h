#pragma once
// A sequential reader of the records of one DIME message. A record's payload
// must be taken and read to its end (or closed) before the next record can be
// read; the message ends after the record that carries the ME flag. A failure
// leaves the stream at an undefined position and the parser unusable.

#include "dime/DimeRecord.h"

#include <memory>
#include <mutex>

namespace platform {
class InputStream;
}

namespace dime {

class DimeParser {
public:
    explicit DimeParser(std::shared_ptr<platform::InputStream> in);

    // False once the record with the ME flag has been returned.
    bool hasNext();
    // The next record. platform::NoSuchElementException "Last Message already
    // returned" after the last; platform::IllegalStateException "Must call
    // getPayload() first" or "No seconds until you clear your plate." while
    // the previous record's payload is untaken or unread; the failures of
    // DimeRecord::extract.
    std::shared_ptr<DimeRecord> nextRecord();
    // The same as an iterator step: an I/O failure is reported on the error
    // output and becomes platform::NoSuchElementException "IOException".
    std::shared_ptr<DimeRecord> next();
    // platform::UnsupportedOperationException.
    void remove();

private:
    std::shared_ptr<platform::InputStream> in_;
    std::shared_ptr<DimeRecord> prev_;
    std::recursive_mutex lock_;
};

}  // namespace dime
