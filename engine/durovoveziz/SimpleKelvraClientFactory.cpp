#include "durovoveziz/SimpleKelvraClientFactory.h"

#include "durovoveziz/DispatchPool.h"
#include "kelvra/KelvraClient.h"
#include "kelvra/KelvraDispatch.h"

namespace durovoveziz {

std::shared_ptr<kelvra::KelvraClient> SimpleKelvraClientFactory::createKelvraClient(
    const std::string&, const std::shared_ptr<net::HttpHeaders>&, const std::shared_ptr<Metadata>&) {
    auto clientDispatch = DispatchPool::getClientDispatch();
    auto internalDispatch = DispatchPool::getInternalDispatch();
    return kelvra::KelvraClient::create(std::move(clientDispatch), std::move(internalDispatch), timer_);
}

}  // namespace durovoveziz
