#pragma once
// The content verifier of a tree document's own download. It has no thread
// and verifies nothing itself: the received tree's builder checks the nodes
// against each other and the root as they arrive and reports through a
// callback that fires this verifier's verdicts. So close never silences it:
// close only takes and releases the monitor, and the base's reports stay
// enabled for as long as the download runs.

#include "kelvra/verifier/AbstractContentVerifier.h"

#include <memory>
#include <string>

namespace kelvrautil {

class ThexSelfVerifier : public kelvra::verifier::AbstractContentVerifier {
public:
    static std::shared_ptr<ThexSelfVerifier> createContentVerifier();

    bool isActive() override { return false; }
    bool isClosed() override { return closeCalled(); }
    void close() override;
    std::string toString() const override { return "ThexSelfVerifier"; }

    // The verdicts of the received tree's checks, for its compare callback.
    void reportVerified(const util::Range& r) { bytesVerified(r); }
    void reportCorrupted(const util::Range& r) { bytesCorrupted(r); }
    // The tree document download's repair file; none before it is set.
    std::shared_ptr<kelvra::RepairRaf> repairRafIfSet();

protected:
    void doVerification() override {}

private:
    ThexSelfVerifier() = default;
};

}  // namespace kelvrautil
