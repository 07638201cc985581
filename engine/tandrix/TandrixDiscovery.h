#pragma once
// The engine's side of local-network discovery, on top of the communicator:
//   - learns the machine's own addresses as other engines see them, from the
//     answers to the start-up query "urn:belmoor:myhost=" (id 31337), and
//     answers other engines' start-up queries with the address it sees them
//     from;
//   - answers other engines' queries for content this engine holds with the
//     content's URL on the peer server, one reply per own IPv4 address;
//   - turns replies to this engine's own queries into new sources of the
//     running download they concern.
//
// Neighbours are trusted no further than the protocol needs: a self-address
// answer counts only as a literal IPv4 address (no name look-up on a
// neighbour's word), at most a configured number of own addresses are kept,
// and a reply becomes a source only when it names the peer server of the
// machine that sent it, "http://<sender>:<port>/uri-res/I2R/<http URL>"; its
// bytes are verified like any mirror's.
//
// Every operation runs on the communicator's event-bus thread, logs every
// failure and raises none. The file store's monitor is held only while the
// live entry is looked up; the source is added after it is let go, because
// adding waits for the download engine.

#include "platform/URL.h"

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace durovoveziz {
class DurovoVezizContext;
}

namespace micp {
class MicpCommunicator;
class MicpEvent;
}  // namespace micp

namespace net {
class UrlCustomizer;
}

namespace store {
class FileEntry;
}

namespace tandrix {

class TandrixDiscovery : public std::enable_shared_from_this<TandrixDiscovery> {
public:
    using Address = boost::asio::ip::address;

    static constexpr const char* SELF_ADDRESS_TEXT = "urn:belmoor:myhost=";
    static constexpr const char* ENABLE_PROPERTY = "tandrix.enableMicp";
    // How many own addresses are kept at most.
    static constexpr const char* MAX_ADDRESSES_PROPERTY = "tandrix.micpMaxAddresses";
    static constexpr int32_t DEFAULT_MAX_ADDRESSES = 16;
    static constexpr const char* PEER_PATH = "/uri-res/I2R/";

    // The machine's own addresses: the loader's list.
    struct AddressBook {
        std::function<std::vector<Address>()> get;
        std::function<void(const Address&)> add;
    };
    // Hands a new source to a live download (waits until it has taken it).
    // The default reaches the entry's download client.
    using SourceAdder = std::function<void(const std::shared_ptr<store::FileEntry>& live, const platform::URL& url)>;

    // "tandrix.enableMicp" absent or "true" in any letter case.
    static bool isEnabled();
    // "tandrix.micpMaxAddresses", at least 1.
    static size_t getMaxAddressesSetting();

    // peerPort: the peer server's port (the HTTP port + 1).
    TandrixDiscovery(std::shared_ptr<durovoveziz::DurovoVezizContext> context, int32_t peerPort, AddressBook addresses,
                     size_t maxAddresses = DEFAULT_MAX_ADDRESSES, SourceAdder adder = {});

    // Starts discovery on a communicator that is not started yet: the
    // self-address listener, go, the start-up query to the group, the answer
    // listener, and the communicator in the context's attributes. An I/O
    // failure is logged ("error initializing MICP system"), the communicator
    // closed, and none returned.
    std::shared_ptr<micp::MicpCommunicator> start(const std::shared_ptr<micp::MicpCommunicator>& mc);

    // The two listeners on the communicator, each holding this object
    // weakly: the self-address listener answers start-up queries and learns
    // the answers to this engine's own; the answer listener hands content
    // queries to handleQuery and replies to handleReply.
    class SelfAddressListener;
    class DiscoveryAnswerListener;

    void answerSelfQuery(const micp::MicpEvent& e);
    void learnSelfAddress(const micp::MicpEvent& e);
    void handleQuery(const micp::MicpEvent& e);
    void handleReply(const micp::MicpEvent& e);
    // Adds the source to the live download of the content stored under the
    // queried text; at most one download gains it.
    void addSource(const std::string& text, platform::URL source);

    // The peer server URL of text for an own address.
    std::string peerResourceUrl(const Address& address, const std::string& text) const;

private:
    std::shared_ptr<net::UrlCustomizer> defaultUrlCustomizer();
    static void addToClient(const std::shared_ptr<store::FileEntry>& live, const platform::URL& url);

    const std::shared_ptr<durovoveziz::DurovoVezizContext> context_;
    const int32_t peerPort_;
    const AddressBook addresses_;
    const size_t maxAddresses_;
    const SourceAdder adder_;
};

}  // namespace tandrix
