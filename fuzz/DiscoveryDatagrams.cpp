// Discovery datagrams come from any machine on the network: whatever they
// hold, both listeners' operations log and go on, the own addresses stay
// literal IPv4 addresses that are no loopback ones, never more than the
// cap, and answers go only to the datagram's sender.

#include "FuzzSupport.h"
#include "durovoveziz/DurovoVezizContext.h"
#include "icp/ICPMessage.h"
#include "icp/ICPProtocolException.h"
#include "icp/ICPQuery.h"
#include "micp/MicpEvent.h"
#include "micp/MicpSource.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "tandrix/TandrixDiscovery.h"

#include <memory>
#include <vector>

namespace {

using Address = boost::asio::ip::address;

// Takes the place of the network: nothing is sent, and the destination of each message passed to
// sendIcpMessage is kept in `to` for the final check. Listeners are dropped, so discovery sees an
// event only through the direct calls in the target.
class Source : public micp::MicpSource {
public:
    void addMicpListener(const std::shared_ptr<micp::MicpListener>&) override {}
    void removeMicpListener(const std::shared_ptr<micp::MicpListener>&) override {}
    int32_t getUnicastPort() const override { return 3130; }
    void sendIcpMessage(const icp::ICPMessage&, const icp::ICPMessage::Address& a, int32_t) override { to.push_back(a); }
    void sendMicpMessage(const icp::ICPMessage&) override {}
    std::string toString() const override { return "Source"; }
    std::vector<Address> to;
};

// Smaller than the number of rounds below, so adding the same address again on every round would
// give 6 entries and break the size check.
constexpr size_t CAP = 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool configured = [] {
        platform::Logging::configureConsole(log4cxx::Level::getFatal());
        return true;
    }();
    (void)configured;
    // Leaked, with its timer thread, like the engine's own.
    static auto* context = new std::shared_ptr<durovoveziz::DurovoVezizContext>(
        std::make_shared<durovoveziz::DurovoVezizContext>());
    // Fresh for each input and declared before the discovery object, which reaches it by reference
    // through the address book and so must be destroyed first.
    std::vector<Address> own;
    tandrix::TandrixDiscovery::AddressBook book{[&] { return own; }, [&](const Address& a) { own.push_back(a); }};
    auto discovery = std::make_shared<tandrix::TandrixDiscovery>(*context, 8002, book, CAP);
    auto source = std::make_shared<Source>();
    fuzzsupport::Input input(data, size);
    const uint8_t from = input.byte();
    const Address sender = from & 1 ? Address(boost::asio::ip::make_address_v4(0x7f000001))
                                    : Address(boost::asio::ip::make_address_v4(0xc0000200u | (from >> 1)));
    const std::string_view rest = input.rest();
    std::shared_ptr<icp::ICPMessage> message;
    try {
        message = icp::ICPMessage::parse(reinterpret_cast<const uint8_t*>(rest.data()), rest.size(), sender, 3130);
    } catch (const icp::ICPProtocolException&) {
        return 0;
    }
    const micp::MicpEvent event(source, message);
    // Repeating one event lets later rounds meet the addresses learned in earlier ones. Nothing is
    // caught here, so an exception leaving a listener ends the run as a failure.
    for (int i = 0; i < 6; ++i) {
        discovery->answerSelfQuery(event);
        discovery->learnSelfAddress(event);
        discovery->handleQuery(event);
        discovery->handleReply(event);
    }
    fuzzsupport::check(own.size() <= CAP, "more own addresses than the cap");
    for (const auto& a : own) {
        fuzzsupport::check(a.is_v4() && !a.is_loopback(), "own address not a plain IPv4 one", a.to_string());
    }
    // Only the address is compared, since the source does not record the port.
    for (const auto& a : source->to) fuzzsupport::check(a == sender, "answer to another machine", a.to_string());
    return 0;
}
