// The loader's start step of local-network discovery.

#include "tandrix/TandrixLoader.h"

#include "durovoveziz/DurovoVezizContext.h"
#include "micp/MicpCommunicator.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "tandrix/TandrixDiscovery.h"
#include "util/ReflectiveEventDispatch.h"

namespace tandrix {

namespace {

log4cxx::LoggerPtr logger() {
    static auto l = platform::Logging::getLogger("com.ravazivadazizod.tandrix.TandrixLoader");
    return l;
}

}  // namespace

std::shared_ptr<micp::MicpCommunicator> TandrixLoader::startDiscovery(const std::shared_ptr<Context>& context) {
    // A missing context or disabled discovery returns before mutex_ is taken, so discovery_ and
    // mc_ keep their earlier values.
    if (!context || !TandrixDiscovery::isEnabled()) return nullptr;
    // Both callbacks hold a bare this, so the loader must outlive whatever keeps the book.
    TandrixDiscovery::AddressBook book{[this] { return getMyIpAddresses(); },
                                       [this](const TandrixDiscovery::Address& a) { addMyIpAddress(a); }};
    auto discovery = std::make_shared<TandrixDiscovery>(context, getExternalPort(), std::move(book),
                                                        TandrixDiscovery::getMaxAddressesSetting());
    std::shared_ptr<micp::MicpCommunicator> mc;
    try {
        // An IOException here is logged and turned into a null result, so startup can go on
        // without discovery; other exceptions reach the caller.
        mc = createMicpCommunicator();
    } catch (const platform::IOException& e) {
        LOG4CXX_WARN(logger(), "error initializing MICP system " << platform::describe(e));
        return nullptr;
    }
    // The start call runs without mutex_ held, and its result replaces mc. When that is null, both
    // fields are cleared together, so no discovery object stays stored without its communicator.
    mc = discovery->start(mc);
    std::lock_guard<std::mutex> lock(mutex_);
    discovery_ = mc ? discovery : nullptr;
    mc_ = mc;
    return mc;
}

std::shared_ptr<micp::MicpCommunicator> TandrixLoader::createMicpCommunicator() {
    return std::make_shared<micp::MicpCommunicator>(std::make_shared<::util::ReflectiveEventDispatch>(), micpMultiPort_,
                                                    micpUniPort_);
}

std::shared_ptr<micp::MicpCommunicator> TandrixLoader::getMicpCommunicator() const {
    // The shared pointer is copied under the lock, since startDiscovery may be replacing it on
    // another thread.
    std::lock_guard<std::mutex> lock(mutex_);
    return mc_;
}

}  // namespace tandrix
