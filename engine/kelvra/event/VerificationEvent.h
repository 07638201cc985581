#pragma once
// A verifier's finding: a range passed or failed its check, or the verifier as
// a whole completed, failed, was canceled or stalled. Fired by the content
// verifiers and relayed by the download client; owns its source as
// DownloadEvent does.

#include "kelvra/event/VerificationSource.h"
#include "util/EventObject.h"
#include "util/Range.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace kelvra::event {

class VerificationEvent : public util::EventObject {
public:
    // Every constructor fails with platform::IllegalArgumentException
    // "null source" without a source.
    explicit VerificationEvent(std::shared_ptr<VerificationSource> source);
    VerificationEvent(std::shared_ptr<VerificationSource> source, util::Range r);
    VerificationEvent(std::shared_ptr<VerificationSource> source, std::exception_ptr t);

    const std::shared_ptr<VerificationSource>& getSource() const { return source_; }
    // The range verified or found corrupt.
    const std::optional<util::Range>& getRange() const { return r_; }
    const std::exception_ptr& getException() const { return t_; }

    // "VerificationEvent[source=...,range=...,error=...]"
    std::string toString() const override;

private:
    std::shared_ptr<VerificationSource> source_;
    std::optional<util::Range> r_;
    std::exception_ptr t_;
};

}  // namespace kelvra::event
