/*
 * Checks that discovery starts unless a system property switches it off, and that the communicator
 * is then reachable both from the loader and as a context attribute. LoopbackLoader replaces the
 * factory method, so startDiscovery runs as usual but gets a communicator confined to the loopback
 * interface, and counts how often one is made. The cases share one context, so each must leave the
 * attribute empty for the next.
 */
#include "tandrix/TandrixLoader.h"

#include "durovoveziz/MetadataStore.h"
#include "micp/MicpCommunicator.h"
#include "platform/SystemProperties.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/LoopbackMulticast.h"
#include "support/TempDir.h"
#include "tandrix/TandrixContext.h"
#include "util/ReflectiveEventDispatch.h"

#include <gtest/gtest.h>

#include <atomic>

using tandrix::TandrixLoader;

namespace {

// The loader with discovery on the loopback interface only: tests never
// send datagrams to the machine's networks.
class LoopbackLoader : public TandrixLoader {
public:
    std::shared_ptr<micp::MicpCommunicator> createMicpCommunicator() override {
        // Counted before the communicator is built, so even an attempt that throws while opening
        // its sockets is seen.
        ++made;
        return std::make_shared<micp::MicpCommunicator>(std::make_shared<util::ReflectiveEventDispatch>(),
                                                        testsupport::freeUdpPort(), testsupport::freeUdpPort(),
                                                        testsupport::loopbackOnly(), nullptr);
    }
    std::atomic<int> made{0};
};

// A context with just a metadata store in the test's directory, which must outlive it.
std::shared_ptr<tandrix::TandrixContext> makeContext(const testsupport::TempDir& dir) {
    auto context = std::make_shared<tandrix::TandrixContext>();
    context->setMetadataStore(std::make_shared<durovoveziz::MetadataStore>(dir.path() / "metadata", "metadata", -1));
    return context;
}

}  // namespace

TEST(TandrixLoaderDiscovery, DiscoveryRunsUnlessSwitchedOff) {
    testsupport::TempDir dir;
    auto context = makeContext(dir);
    // "no" and "FALSE " with a trailing blank switch discovery off as well as a plain "false"
    // does.
    for (const char* value : {"false", "no", "FALSE "}) {
        platform::ScopedSystemProperty off("tandrix.enableMicp", std::string(value));
        LoopbackLoader loader;
        EXPECT_EQ(loader.startDiscovery(context), nullptr) << value;
        // Nothing made, so no socket bound.
        EXPECT_EQ(loader.made.load(), 0);
        EXPECT_EQ(loader.getMicpCommunicator(), nullptr);
        EXPECT_FALSE(context->getAttribute(micp::MicpCommunicator::ATTRIBUTE_KEY).has_value());
    }
    // Placed after the cases that are switched off: they open no sockets and run on every machine,
    // while the rest needs working multicast.
    if (!testsupport::multicastOverLoopbackWorks()) GTEST_SKIP() << "multicast over the loopback interface is not routed here";
    // An absent property counts as on, and the value is accepted in capitals.
    for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("TRUE")}) {
        platform::ScopedSystemProperty on("tandrix.enableMicp", value);
        LoopbackLoader loader;
        loader.parseCommandLine({});
        auto mc = loader.startDiscovery(context);
        ASSERT_NE(mc, nullptr);
        EXPECT_EQ(loader.getMicpCommunicator(), mc);
        EXPECT_EQ(std::any_cast<std::shared_ptr<micp::MicpCommunicator>>(
                      context->getAttribute(micp::MicpCommunicator::ATTRIBUTE_KEY)),
                  mc);
        // Closes the communicator and empties the attribute, since the context lives on into the
        // next round and would otherwise keep the closed one.
        mc->close();
        context->setAttribute(micp::MicpCommunicator::ATTRIBUTE_KEY, std::any());
    }
}
