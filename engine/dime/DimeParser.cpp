/*
 * Walks a DIME message one record at a time, remembering only the record it returned last. That
 * record decides both whether another one follows and whether the shared stream already stands at
 * the next header, so its payload must be used up before extract runs again.
 */
#include "dime/DimeParser.h"

#include "platform/Exception.h"
#include "platform/InputStream.h"

#include <iostream>

namespace dime {

DimeParser::DimeParser(std::shared_ptr<platform::InputStream> in) : in_(std::move(in)) {
    if (!in_) throw platform::NullPointerException("in");
}

bool DimeParser::hasNext() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return !prev_ || !prev_->isLast();
}

std::shared_ptr<DimeRecord> DimeParser::nextRecord() {
    // The mutex is recursive because hasNext takes it again on the same thread.
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (!hasNext()) throw platform::NoSuchElementException("Last Message already returned");
    // The first call has no previous record and goes straight to extract.
    if (prev_) {
        if (!prev_->isPayloadTaken()) throw platform::IllegalStateException("Must call getPayload() first");
        const auto payload = prev_->getPayloadStream();
        if (!payload || !payload->isDone())
            throw platform::IllegalStateException("No seconds until you clear your plate.");
    }
    prev_ = DimeRecord::extract(in_);
    return prev_;
}

std::shared_ptr<DimeRecord> DimeParser::next() {
    try {
        return nextRecord();
    } catch (const platform::IOException& e) {
        std::cerr << platform::describe(e) << std::endl;
        throw platform::NoSuchElementException("IOException");
    }
}

void DimeParser::remove() { throw platform::UnsupportedOperationException(); }

}  // namespace dime
