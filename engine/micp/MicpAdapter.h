#pragma once
// A discovery listener that does nothing; listeners derive from it and
// override what they need.

#include "micp/MicpListener.h"

namespace micp {

class MicpAdapter : public MicpListener {
public:
    void multicastQueryReceived(const MicpEvent&) override {}
    void multicastReplyReceived(const MicpEvent&) override {}
    void unicastQueryReceived(const MicpEvent&) override {}
    void unicastReplyReceived(const MicpEvent&) override {}
};

}  // namespace micp
