/*
 * Checks the resource store from two sides: the engine's own store must carry a properties list
 * and exactly one build of a shared library, and small stores built by hand pin down lookup order,
 * directory listing and stream behaviour. The same content is fetched as text, as bytes and as a
 * stream, and the results are held against each other, with readAll draining the streams. The
 * BuiltStoreTest cases start from the same five entries, because the fixture is built and filled
 * anew for each test.
 */
#include "platform/Resources.h"

#include "platform/InputStream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::Resources;

std::string readAll(platform::InputStream& in) {
    std::string out;
    std::vector<uint8_t> buf(7);  // small, so that reads end mid-resource
    // A read may deliver less than the buffer holds, so only the first n bytes are appended; a
    // negative count is the end.
    for (int32_t n; (n = in.read(buf)) >= 0;) out.append(buf.begin(), buf.begin() + n);
    return out;
}

TEST(ResourcesTest, EngineStoreCarriesTheListAndTheLibrary) {
    const Resources& engine = Resources::getEngineResources();
    auto list = engine.getResource("lib/native.properties");
    ASSERT_TRUE(list.has_value());
    std::string text(list->getText());
    // With position 0, rfind can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(text.rfind("#", 0), 0u);
    EXPECT_NE(text.find("com.ravazivadazizod.native.keys="), std::string::npos);
    // Shipped with the line ends it is written with.
    EXPECT_NE(text.find("\r\n"), std::string::npos);
    // The first line feed must directly follow the first carriage return, so no bare line feed
    // comes before it.
    EXPECT_EQ(text.find('\n'), text.find("\r\n") + 1);

    const std::string suffix = "/libsparsefileutil.so";
    std::vector<std::string> libs;
    for (const auto& name : engine.list("lib")) {
        // The size check has to come first: it keeps the unsigned subtraction from wrapping on
        // names shorter than the suffix.
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            libs.push_back(name);
    }
    ASSERT_EQ(libs.size(), 1u) << "the sparse-file library, built for this platform";
    auto bytes = engine.getBytes(libs[0]);
    ASSERT_TRUE(bytes.has_value());
    ASSERT_GT(bytes->size(), 4u);
    // The literal is split because a hex escape swallows every hex digit after it, and the E would
    // be taken as one.
    EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 4), "\x7f" "ELF");

    // The stream delivers exactly the bytes.
    auto in = engine.openStream(libs[0]);
    ASSERT_TRUE(in);
    EXPECT_EQ(readAll(*in), std::string(bytes->begin(), bytes->end()));
    EXPECT_EQ(in->read(), -1);
}

TEST(ResourcesTest, MissingNamesGiveNothing) {
    const Resources& engine = Resources::getEngineResources();
    EXPECT_FALSE(engine.getResource("lib/absent.properties"));
    EXPECT_FALSE(engine.getBytes("lib/absent.properties"));
    EXPECT_EQ(engine.openStream("lib/absent.properties"), nullptr);
    EXPECT_TRUE(engine.getResources("lib/absent.properties").empty());
    // A directory is no resource.
    EXPECT_FALSE(engine.contains("lib"));
}

// A small store: duplicates, nesting, and names that share a prefix but not a
// directory.
class BuiltStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        store_.add("a/x", "first x");
        store_.add("a/deep/y", "y");
        store_.add("ab/z", "z");
        store_.add("a/x", "second x");
        store_.add("top", "");
    }
    Resources store_;
};

TEST_F(BuiltStoreTest, LookupsSeeDuplicatesInOrder) {
    auto all = store_.getResources("a/x");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].getText(), "first x");
    EXPECT_EQ(all[1].getText(), "second x");
    EXPECT_EQ(store_.getResource("a/x")->getText(), "first x");
    EXPECT_EQ(readAll(*store_.openStream("a/x")), "first x");

    auto empty = store_.getBytes("top");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    // An empty resource still opens a stream, one that is at its end at once; only an absent name
    // gives a null stream.
    EXPECT_EQ(store_.openStream("top")->read(), -1);
}

TEST_F(BuiltStoreTest, ListsDirectoriesNotPrefixes) {
    struct Case {
        std::string directory;
        std::vector<std::string> names;
    };
    // A trailing slash makes no difference, the empty name is the root, and a resource's own name
    // is no directory. Although a/x is stored twice, it is listed once, at the place of its first
    // entry.
    const std::vector<Case> cases = {
        {"a", {"a/x", "a/deep/y"}},
        {"a/", {"a/x", "a/deep/y"}},
        {"a/deep", {"a/deep/y"}},
        {"ab", {"ab/z"}},
        {"", {"a/x", "a/deep/y", "ab/z", "top"}},
        {"a/x", {}},
        {"b", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(store_.list(c.directory), c.names) << "directory '" << c.directory << "'";
        EXPECT_EQ(store_.containsDirectory(c.directory), !c.names.empty()) << "directory '" << c.directory << "'";
    }
}

TEST_F(BuiltStoreTest, StreamsOutliveTheirStoreAndRewind) {
    std::shared_ptr<platform::InputStream> in;
    {
        Resources copy;
        copy.addAll(store_);
        // Adding a store to itself must double it, 5 entries to 10, and not trip over a list that
        // grows while it is being read.
        copy.addAll(copy);
        EXPECT_EQ(copy.size(), 2 * store_.size());
        in = copy.openStream("a/deep/y");
    }
    // The copy is already destroyed and the source is now emptied, so the stream alone has to keep
    // its bytes alive.
    store_ = Resources();
    ASSERT_TRUE(in->markSupported());
    in->mark(0);
    EXPECT_EQ(in->skip(10), 1);
    EXPECT_EQ(in->read(), -1);
    in->reset();
    EXPECT_EQ(readAll(*in), "y");
}

}  // namespace
