/*
 * Drives UriToResourceHandler directly, without a server, and reads its answers from a byte sink.
 * Fixture stores headers under a URL and a file entry under the URN those headers name; the
 * handler follows the same two steps from the request's key to the bytes. The file entries come
 * from memory, from disk or wrapped like a running download's, and they count or disturb the
 * reads. The tests compare status, headers and body with the stored ranges, and check that streams
 * are closed and that sent bytes are booked per client address.
 */
#include "tandrix/UriToResourceHandler.h"

#include "durovoveziz/DurovoVezizContext.h"
#include "durovoveziz/MetadataStore.h"
#include "httpcache/HttpCacheParameters.h"
#include "httpserver/HttpRequest.h"
#include "httpserver/HttpResponse.h"
#include "net/EndToEndHeaders.h"
#include "platform/ByteArrayOutputStream.h"
#include "platform/Exception.h"
#include "platform/InputStream.h"
#include "io/AutoCloseInputStream.h"
#include "store/FileEntryImpl.h"
#include "store/FilterFileEntry.h"
#include "store/MemoryFileStore.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "tandrix/TandrixConfigHandler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

using tandrix::UriToResourceHandler;

namespace {

constexpr const char* URL = "http://origin.example/movie.flv";
constexpr const char* URN = "urn:sha1:PEERTESTCONTENT";

// A stored file in memory that counts its streams; a stream may wait at its
// first read until let go, or fail once it has given a number of bytes.
class MemoryEntry : public store::FileEntry {
public:
    // The three values are independent: size may be -1 for a length not known yet, and available
    // may cover less than the file.
    MemoryEntry(std::string bytes, util::RangeSet available, int64_t size)
        : bytes_(std::move(bytes)), available_(std::move(available)), size_(size) {}

    util::RangeSet getAvailableBytes() override { return available_; }
    int64_t getFileSize() override { return size_; }
    std::shared_ptr<platform::InputStream> openStream() override {
        // The stream keeps a reference to this entry and not a share in it, so the entry has to
        // live until the last stream is done.
        ++opened;
        return std::make_shared<Stream>(*this);
    }
    std::string toString() const override { return "MemoryEntry"; }

    // Sets the flag without the lock, so it has to be called before another thread can read from a
    // stream.
    void holdFirstRead() { hold_ = true; }
    void release() {
        // The flag changes under the mutex that the waiting read holds while it tests it. Without
        // that, the wake-up could fall between the test and the wait and be lost.
        std::lock_guard lock(mutex_);
        hold_ = false;
        cv_.notify_all();
    }
    // The limit is looked at when a read begins, not inside it: a read that starts below the limit
    // delivers all its bytes, and the next one throws. Zero fails the very first read, a negative
    // value none.
    void failAfter(int64_t bytes) { failAfter_ = bytes; }

    std::atomic<int> opened{0};
    std::atomic<int> closed{0};
    std::atomic<bool> reading{false};

private:
    class Stream : public platform::InputStream {
    public:
        explicit Stream(MemoryEntry& entry) : entry_(entry) {}
        using platform::InputStream::read;
        int32_t read(uint8_t* buf, int32_t off, int32_t len) override {
            // Set before the wait, so that a test can see that a read has begun while it is still
            // held back.
            entry_.reading = true;
            {
                std::unique_lock lock(entry_.mutex_);
                entry_.cv_.wait(lock, [&] { return !entry_.hold_; });
            }
            if (entry_.failAfter_ >= 0 && static_cast<int64_t>(pos_) >= entry_.failAfter_) throw platform::IOException("disk gone");
            if (pos_ >= entry_.bytes_.size()) return -1;
            const size_t n = std::min<size_t>(static_cast<size_t>(len), entry_.bytes_.size() - pos_);
            std::memcpy(buf + off, entry_.bytes_.data() + pos_, n);
            pos_ += n;
            return static_cast<int32_t>(n);
        }
        void close() override {
            // Closing twice counts once, so closed can be compared with opened even if more than
            // one owner closes the stream.
            if (!closed_) ++entry_.closed;
            closed_ = true;
        }

    private:
        MemoryEntry& entry_;
        size_t pos_ = 0;
        bool closed_ = false;
    };

    std::string bytes_;
    util::RangeSet available_;
    int64_t size_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool hold_ = false;
    int64_t failAfter_ = -1;
};

// An entry whose streams close themselves at their end and count the reads
// that pass through them.
class AutoClosingEntry : public store::FilterFileEntry {
public:
    // The counter belongs to the caller and must outlive this entry and its streams.
    AutoClosingEntry(std::shared_ptr<store::FileEntry> entry, std::atomic<int>& reads)
        : store::FilterFileEntry(std::move(entry)), reads_(reads) {}
    std::shared_ptr<platform::InputStream> openStream() override {
        return std::make_shared<Stream>(getTarget()->openStream(), reads_);
    }

private:
    class Stream : public io::AutoCloseInputStream {
    public:
        Stream(std::shared_ptr<platform::InputStream> in, std::atomic<int>& reads)
            : io::AutoCloseInputStream(std::move(in)), reads_(reads) {}
        using io::AutoCloseInputStream::read;
        // Counts before passing the call on, so even a read that finds the end is seen. The
        // counter stays at zero only if the bytes leave by another way.
        int32_t read(uint8_t* b, int32_t off, int32_t len) override {
            ++reads_;
            return io::AutoCloseInputStream::read(b, off, len);
        }

    private:
        std::atomic<int>& reads_;
    };

    std::atomic<int>& reads_;
};

// Repeats the alphabet, so that a body cut at a wrong offset differs from the expected one: bytes
// 10 to 19 are `klmnopqrst`.
std::string content(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

// The end of a range is inclusive, so 100 bytes are 0-99. An empty file gets an empty set, since 0
// to -1 would be no range.
util::RangeSet whole(int64_t size) {
    util::RangeSet set;
    if (size > 0) set.add(int64_t{0}, size - 1);
    return set;
}

struct Answer {
    bool handled = false;
    int32_t status = 0;
    std::string reason;
    std::string text;  // head and body as sent

    // The leading line break in the key keeps a longer header name that ends in the same word from
    // matching. A hit behind the blank line belongs to the body and counts as none. Names are
    // compared with their case.
    std::string header(const std::string& name) const {
        const std::string key = "\r\n" + name + ": ";
        size_t at = text.find(key);
        if (at == std::string::npos || at > text.find("\r\n\r\n")) return "<none>";
        at += key.size();
        return text.substr(at, text.find("\r\n", at) - at);
    }
    // Finds a header sent twice, which header() would hide by returning the first one.
    size_t count(const std::string& name) const {
        size_t n = 0;
        const std::string key = "\r\n" + name + ": ";
        const size_t end = text.find("\r\n\r\n");
        for (size_t at = text.find(key); at != std::string::npos && at < end; at = text.find(key, at + 1)) ++n;
        return n;
    }
    // Everything behind the first blank line, exactly as sent, including any transfer framing.
    std::string body() const { return text.substr(text.find("\r\n\r\n") + 4); }
};

class Fixture {
public:
    Fixture() : context(std::make_shared<durovoveziz::DurovoVezizContext>()) {
        metadata = std::make_shared<durovoveziz::MetadataStore>(dir.path() / "metadata", "metadata", -1);
        files = std::make_shared<store::MemoryFileStore>();
        context->setMetadataStore(metadata);
        context->setFileStore(files);
        // The handler gets a function that supplies the counter, not the counter itself. Both
        // lambdas hold this fixture's address, so the fixture must stay in place while the handler
        // is used.
        handler = std::make_shared<UriToResourceHandler>(context, "/I2R", [this] {
            return UriToResourceHandler::UploadCounter([this](const std::string& ip, int64_t bytes) {
                std::lock_guard lock(bookingsMutex);
                bookings.emplace_back(ip, bytes);
            });
        });
    }
    // Runs before the members are destroyed, so the metadata store is closed while its directory
    // still exists.
    ~Fixture() { metadata->close(); }

    // Stores headers for the URL naming the URN, and the entry under the URN.
    std::shared_ptr<MemoryEntry> store(std::string bytes, util::RangeSet available, int64_t size,
                                       std::vector<std::pair<std::string, std::string>> extra = {},
                                       const std::string& url = URL) {
        auto entry = std::make_shared<MemoryEntry>(std::move(bytes), std::move(available), size);
        storeEntry(entry, size, std::move(extra), url);
        return entry;
    }

    // The same with the bytes in a file on disk, as the store keeps a
    // complete file.
    // With readsOfADownload, each stream comes closed automatically at its
    // end, as a running download hands out its readers, and counts its reads.
    void storeOnDisk(const std::string& bytes, util::RangeSet available, int64_t size,
                     std::atomic<int>* readsOfADownload = nullptr) {
        const auto path = dir.path() / "stored.bin";
        // The stream is a temporary and closes at the end of the statement, so the bytes are in
        // the file before an entry is made for it. The length written may differ from size on
        // purpose.
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        std::shared_ptr<store::FileEntry> entry = std::make_shared<store::FileEntryImpl>(path, std::move(available), size);
        if (readsOfADownload) entry = std::make_shared<AutoClosingEntry>(entry, *readsOfADownload);
        storeEntry(std::move(entry), size, {}, URL);
    }

    void storeEntry(std::shared_ptr<store::FileEntry> entry, int64_t size,
                    std::vector<std::pair<std::string, std::string>> extra, const std::string& url) {
        auto headers = std::make_shared<net::EndToEndHeaders>(200, std::string("OK"), std::nullopt);
        headers->addHeader("Content-Type", "video/x-flv");
        // An unknown size leaves the header out instead of storing -1.
        if (size >= 0) headers->addHeader("Content-Length", std::to_string(size));
        headers->addHeader("X-Content-URN", URN);
        for (const auto& [name, value] : extra) headers->addHeader(name, value);
        std::shared_ptr<const net::EndToEndHeaders> value = headers;
        // The URL leads to the headers and the URN in them leads to the file. Both puts are
        // needed: with one of them missing, the handler finds nothing to serve.
        metadata->put(url, value, metadata->createEntry(url, value));
        files->put(URN, std::move(entry), store::AbstractObjectStoreEntry::createDefault(URN, "f1", 0));
    }

    Answer ask(const std::string& uri, std::optional<std::string> range = std::nullopt,
               const std::string& method = "GET") {
        httpserver::HttpFields fields;
        if (range) fields.add("Range", *range);
        httpserver::HttpRequest request(method, uri, 1, 1, fields, nullptr, nullptr);
        // The address under which the sent bytes are booked.
        request.setRemoteAddress(boost::asio::ip::make_address("192.0.2.7"), 40000);
        platform::ByteArrayOutputStream sink;
        httpserver::HttpResponse response(request, sink);
        // The peer server's context "uri-res" hands the path below it.
        std::string path = request.getDecodedPath();
        // Cuts the 8 characters of `/uri-res`, so `/uri-res/I2R` reaches the handler as `/I2R`.
        if (path.rfind("/uri-res", 0) == 0) path = path.substr(8);
        handler->handle(path, "", request, response);
        Answer a;
        a.handled = request.isHandled();
        // An unhandled request leaves the response untouched for whoever comes next, so there is
        // no answer to complete or to read.
        if (!a.handled) return a;
        response.complete();
        a.status = response.getStatus();
        a.reason = response.getReason();
        a.text = sink.toString();
        return a;
    }

    std::vector<std::pair<std::string, int64_t>> booked() {
        // Returns a copy made under the lock, so the caller can look at it while a request is
        // still booking.
        std::lock_guard lock(bookingsMutex);
        return bookings;
    }

    // Declared first and therefore destroyed last, after the stores that use it.
    testsupport::TempDir dir;
    std::shared_ptr<durovoveziz::DurovoVezizContext> context;
    std::shared_ptr<durovoveziz::MetadataStore> metadata;
    std::shared_ptr<store::MemoryFileStore> files;
    std::shared_ptr<UriToResourceHandler> handler;
    std::mutex bookingsMutex;
    std::vector<std::pair<std::string, int64_t>> bookings;
};

const std::string I2R = std::string("/uri-res/I2R?") + URL;

}  // namespace

TEST(UriToResourceHandler, AnswersByTheRulesOfRangesAndAvailableBytes) {
    const std::string bytes = content(100);
    struct Case {
        const char* what;
        util::RangeSet available;
        std::optional<std::string> range;
        int32_t status;
        std::string contentRange;
        std::string contentLength;
        std::string body;
        std::string parseError;
    };
    util::RangeSet half;
    half.add(int64_t{0}, int64_t{49});
    // A range that covers the whole file gets a plain 200, and so does a header that can't be
    // used, with the reason in X-Range-Parse-Error. Ends are trimmed to the size: `95-200` of 100
    // bytes becomes 95-99, five bytes. A start at 100 lies beyond the last byte and gives 416,
    // while bytes that exist but are not here yet give 503. `<page>` marks an error page whose
    // length and body are not compared.
    const std::vector<Case> cases = {
        {"no range", whole(100), std::nullopt, 200, "<none>", "100", bytes, "<none>"},
        {"blank range", whole(100), std::string("  "), 200, "<none>", "100", bytes, "<none>"},
        {"open from 0", whole(100), std::string("bytes=0-"), 200, "<none>", "100", bytes, "<none>"},
        {"ten bytes", whole(100), std::string("bytes=10-19"), 206, "bytes 10-19/100", "10", bytes.substr(10, 10),
         "<none>"},
        {"one byte", whole(100), std::string("bytes=5-5"), 206, "bytes 5-5/100", "1", bytes.substr(5, 1), "<none>"},
        {"suffix", whole(100), std::string("bytes=-10"), 206, "bytes 90-99/100", "10", bytes.substr(90), "<none>"},
        {"past the end trimmed", whole(100), std::string("bytes=95-200"), 206, "bytes 95-99/100", "5",
         bytes.substr(95), "<none>"},
        {"two ranges", whole(100), std::string("bytes=0-5,10-12"), 200, "<none>", "100", bytes,
         "multi-part responses not supported"},
        {"suffix merged into the start", whole(100), std::string("bytes=-5,0-10"), 200, "<none>", "100", bytes,
         "Unparsable range: Negative range must end at negative position"},
        {"no bytes unit", whole(100), std::string("items=1-2"), 200, "<none>", "100", bytes,
         "Couldn't find 'bytes' :items=1-2"},
        {"beyond the end", whole(100), std::string("bytes=100-"), 416, "bytes */100", "<page>", "", "<none>"},
        {"not yet downloaded", half, std::string("bytes=60-69"), 503, "<none>", "<page>", "", "<none>"},
        {"whole file of a partial one", half, std::nullopt, 503, "<none>", "<page>", "", "<none>"},
        {"downloaded part of a partial one", half, std::string("bytes=40-49"), 206, "bytes 40-49/100", "10",
         bytes.substr(40, 10), "<none>"},
    };
    // From a stream, and from a file on disk whose bytes go out without
    // being read here, also when a running download's reader wraps it.
    enum class From { memory, disk, download };
    for (const From from : {From::memory, From::disk, From::download})
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + (from == From::disk ? " (on disk)" : from == From::download ? " (download)" : ""));
        // Declared before the fixture, so that it outlives the entry that keeps a reference to it.
        std::atomic<int> reads{0};
        Fixture f;
        std::shared_ptr<MemoryEntry> entry;
        if (from != From::memory) {
            f.storeOnDisk(bytes, c.available, 100, from == From::download ? &reads : nullptr);
        } else {
            entry = f.store(bytes, c.available, 100);
        }
        const Answer a = f.ask(I2R, c.range);
        ASSERT_TRUE(a.handled);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.header("Content-Range"), c.contentRange);
        EXPECT_EQ(a.header("X-Range-Parse-Error"), c.parseError);
        EXPECT_EQ(a.header("X-Available-Ranges"), "bytes " + c.available.toString());
        EXPECT_EQ(a.header("Content-Type"), c.status < 400 ? "video/x-flv" : "text/html; charset=UTF-8");
        // The stored headers carry a Content-Length of 100 as well. It has to be replaced by the
        // length of the part sent, not joined by it.
        EXPECT_EQ(a.count("Content-Length"), 1u);
        if (c.contentLength != "<page>") {
            EXPECT_EQ(a.header("Content-Length"), c.contentLength);
            EXPECT_EQ(a.body(), c.body);
        }
        EXPECT_EQ(a.header("Retry-After"), c.status == 503 ? "0" : "<none>");
        if (c.status == 503) { EXPECT_EQ(a.reason, "Requested range outside available bytes"); }
        if (c.status == 416) { EXPECT_EQ(a.reason, "Invalid Range"); }
        if (entry) {
            // Holds for the 416 and 503 rows too: the stream is opened before the range is judged,
            // so the refusing paths have to close it as well.
            EXPECT_EQ(entry->opened.load(), 1);
            EXPECT_EQ(entry->closed.load(), 1);
        }
        // A stored range leaves from the file, never through the reader.
        EXPECT_EQ(reads.load(), 0);
    }
}

TEST(UriToResourceHandler, EmptyUnknownSizeAndHeadAnswers) {
    {
        Fixture f;
        // In an empty file even byte 0 is beyond the end, yet `bytes=0-` asks for the whole of it
        // and gets 200 with length 0, not 416.
        auto entry = f.store("", {}, 0);
        const Answer a = f.ask(I2R, std::string("bytes=0-"));
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.header("Content-Length"), "0");
        EXPECT_EQ(a.header("X-Available-Ranges"), "<none>");
        EXPECT_EQ(a.body(), "");
        EXPECT_EQ(entry->closed.load(), 1);
    }
    {
        // Size not known yet: the available bytes cover the request, the
        // stream goes out whole without a length.
        Fixture f;
        util::RangeSet some;
        some.add(int64_t{0}, int64_t{29});
        auto entry = f.store(content(30), some, -1);
        const Answer a = f.ask(I2R, std::string("bytes=0-9"));
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.header("Content-Length"), "<none>");
        // Searched for and not compared, since a body without a known length may be sent with
        // chunk framing around it. All 30 bytes arrive although ten were asked for.
        EXPECT_NE(a.body().find(content(30)), std::string::npos);
        EXPECT_EQ(entry->closed.load(), 1);
    }
    {
        Fixture f;
        auto entry = f.store(content(100), whole(100), 100);
        // HEAD gets the same head as GET for this range. No body goes out, so nothing is booked,
        // but the stream is closed all the same.
        const Answer a = f.ask(I2R, std::string("bytes=10-19"), "HEAD");
        EXPECT_EQ(a.status, 206);
        EXPECT_EQ(a.header("Content-Length"), "10");
        EXPECT_EQ(a.header("Content-Range"), "bytes 10-19/100");
        EXPECT_EQ(a.body(), "");
        EXPECT_TRUE(f.booked().empty());
        EXPECT_EQ(entry->closed.load(), 1);
    }
    {
        Fixture f;
        auto entry = f.store(content(100), whole(100), 100);
        const Answer a = f.ask(I2R, std::nullopt, "POST");
        EXPECT_EQ(a.status, 405);
        // The method is refused before the stored file is opened.
        EXPECT_EQ(entry->opened.load(), 0);
    }
}

TEST(UriToResourceHandler, FindsTheKeyInTheQueryOrAfterTheLocation) {
    struct Case {
        std::string uri;
        bool handled;
    };
    // The location must end right after `/I2R`, so `/I2Rx` and `/I2R5` are not taken for it. The
    // key may follow a `?` or a `/`; in the second form a query belongs to the key, as with
    // `page?id=7`. An empty or unknown key leaves the request unhandled.
    const std::vector<Case> cases = {
        {std::string("/uri-res/I2R?") + URL, true},
        {std::string("/uri-res/I2R/") + URL, true},
        // A client that collapsed "//" after the scheme.
        {"/uri-res/I2R/http:/origin.example/movie.flv", true},
        {"/uri-res/I2R/http:/origin.example/page?id=7", true},
        {"/uri-res/I2R?http://origin.example/page?id=7", true},
        {std::string("/uri-res/I2Rx?") + URL, false},
        {std::string("/uri-res/I2R5?") + URL, false},
        {"/uri-res/I2R", false},
        {"/uri-res/I2R?", false},
        {"/uri-res/I2R/", false},
        {"/uri-res/I2R?http://origin.example/unknown", false},
        {std::string("/uri-res/other?") + URL, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        Fixture f;
        f.store(content(10), whole(10), 10);
        // A stored URL with a query of its own: a handler that dropped `?id=7` would look for a
        // different key and miss.
        f.store(content(10), whole(10), 10, {}, "http://origin.example/page?id=7");
        const Answer a = f.ask(c.uri);
        EXPECT_EQ(a.handled, c.handled);
        if (c.handled) { EXPECT_EQ(a.status, 200); }
    }
    std::optional<std::string> fixed;
    // The returned key has its `//` restored, while the last argument receives the text as the
    // client sent it. That lets a caller tell that a repair took place.
    EXPECT_EQ(UriToResourceHandler::readKey("/I2R", "/uri-res/I2R/http:/h/a", std::nullopt, &fixed),
              std::optional<std::string>("http://h/a"));
    EXPECT_EQ(fixed, std::optional<std::string>("http:/h/a"));
}

TEST(UriToResourceHandler, LeavesMissesToTheNotFoundAnswer) {
    Fixture f;
    // Headers stored, no file under their URN.
    auto headers = std::make_shared<net::EndToEndHeaders>(200, std::string("OK"), std::nullopt);
    headers->addHeader("X-Content-URN", "urn:sha1:NOFILE");
    std::shared_ptr<const net::EndToEndHeaders> value = headers;
    f.metadata->put(URL, value, f.metadata->createEntry(URL, value));
    // The headers are found but the file is not. That must count as a miss, the same as an unknown
    // URL, and not end in an error answer.
    EXPECT_FALSE(f.ask(I2R).handled);
    EXPECT_FALSE(f.ask("/uri-res/I2R?http://never.stored/").handled);
}

TEST(UriToResourceHandler, ServesStoredHeadersButNotTheUsersCookies) {
    Fixture f;
    // The two cookie names differ in case, so the filter can't depend on one spelling. The other
    // headers show that it takes out no more than the cookies.
    f.store(content(20), whole(20), 20,
            {{"Set-Cookie", "session=secret"},
             {"set-cookie2", "other=secret"},
             {"Date", "Tue, 01 Dec 2026 10:00:00 GMT"},
             {"ETag", "\"v1\""}});
    const Answer a = f.ask(I2R);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.text.find("secret"), std::string::npos) << a.text;
    EXPECT_EQ(a.header("Date"), "Tue, 01 Dec 2026 10:00:00 GMT");
    // The stored Date is passed on, and the server's own must not be added beside it.
    EXPECT_EQ(a.count("Date"), 1u);
    EXPECT_EQ(a.header("ETag"), "\"v1\"");
    EXPECT_EQ(a.header("X-Content-URN"), URN);
}

TEST(UriToResourceHandler, BooksUploadsInBatchesPerClient) {
    Fixture f;
    // Chosen to fill two batches and part of a third: 2 * 524288 + 151424 = 1200000. The remainder
    // has to be booked at the end, or the total would fall short.
    const size_t size = 1200000;
    f.store(content(size), whole(size), size);
    const Answer a = f.ask(I2R);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body().size(), size);
    const std::vector<std::pair<std::string, int64_t>> expected = {
        {"192.0.2.7", 524288}, {"192.0.2.7", 524288}, {"192.0.2.7", 151424}};
    EXPECT_EQ(f.booked(), expected);

    // A file on disk goes out in whole buffers' worth: the same batches.
    Fixture onDisk;
    const std::string bytes = content(size);
    onDisk.storeOnDisk(bytes, whole(size), size);
    const Answer fromDisk = onDisk.ask(I2R);
    EXPECT_EQ(fromDisk.status, 200);
    // Compared inside EXPECT_TRUE, so a failure doesn't print more than a million characters
    // twice.
    EXPECT_TRUE(fromDisk.body() == bytes);
    EXPECT_EQ(onDisk.booked(), expected);

    // Without the status page's counters the count is dropped with a warning.
    testsupport::LogCapture warnings("com.ravazivadazizod.tandrix.UriToResourceHandler");
    // The supplier returns an empty counter, which the handler has to test for before calling it:
    // calling an empty std::function throws.
    UriToResourceHandler early(f.context, "/I2R", [] { return UriToResourceHandler::UploadCounter(); });
    early.updateIpToBytes("192.0.2.7", 10);
    EXPECT_EQ(warnings.lines(), std::vector<std::string>{"Trying to access TandrixConfigHandler too early."});
}

TEST(UriToResourceHandler, BooksWithTheStatusPageFoundInTheContext) {
    Fixture f;
    httpcache::HttpCacheParameters params;
    params.setVersionString(std::string("Korvane 4.2.0"));
    auto status = std::make_shared<tandrix::TandrixConfigHandler>(f.context, params);
    // Built without a supplier, so the handler looks for the status page in the context by itself.
    UriToResourceHandler handler(f.context, "/I2R");
    {
        // Not there yet: dropped, and looked up again next time.
        testsupport::LogCapture warnings("com.ravazivadazizod.tandrix.UriToResourceHandler");
        handler.updateIpToBytes("192.0.2.7", 5);
        EXPECT_EQ(warnings.lines().size(), 1u);
    }
    f.context->setAttribute(tandrix::TandrixConfigHandler::ATTRIBUTE_KEY, status);
    handler.updateIpToBytes("192.0.2.7", 100);
    handler.updateIpToBytes("192.0.2.8", 20);
    handler.updateIpToBytes("192.0.2.7", 1);
    // 100 + 1 for this address, and 121 with the 20 of the other one. The 5 bytes from before the
    // page existed are missing from both, as they were dropped and not kept for later.
    EXPECT_EQ(status->getIpsToBytes().get("192.0.2.7"), 101);
    EXPECT_EQ(status->getIpsToBytes().snapshot().second, 121);
    // The handler holds the context that holds it: the attribute goes, as
    // the loader takes it out when it ends.
    f.context->setAttribute(tandrix::TandrixConfigHandler::ATTRIBUTE_KEY, std::any());
}

TEST(UriToResourceHandler, AReadFailureClosesTheStreamAndNeverLooksComplete) {
    {
        // Before anything went out: 500.
        Fixture f;
        auto entry = f.store(content(100), whole(100), 100);
        // The first read throws while the head has not been sent, so the status can still be
        // changed to 500.
        entry->failAfter(0);
        const Answer a = f.ask(I2R);
        EXPECT_EQ(a.status, 500);
        EXPECT_EQ(a.reason, "Error reading content from cache.");
        EXPECT_EQ(entry->closed.load(), 1);
    }
    {
        // After the head went out: the failure reaches the server, which
        // ends the connection; the bytes sent fall short of the length.
        Fixture f;
        const size_t size = 100000;
        auto entry = f.store(content(size), whole(size), size);
        // A whole number of buffers, because the entry checks its limit at the start of a read:
        // three buffers pass and the next read throws.
        entry->failAfter(3 * UriToResourceHandler::BUFFER_SIZE);
        // Called without ask(), since the exception leaves handle() and the response has to be
        // looked at afterwards.
        httpserver::HttpRequest request("GET", I2R, 1, 1, {}, nullptr, nullptr);
        platform::ByteArrayOutputStream sink;
        httpserver::HttpResponse response(request, sink);
        EXPECT_THROW(f.handler->handle("/I2R", "", request, response), platform::IOException);
        EXPECT_TRUE(response.isCommitted());
        EXPECT_LT(response.getBytesWritten(), static_cast<int64_t>(size));
        EXPECT_EQ(entry->closed.load(), 1);
        // The three buffers that went out are booked in one entry although the answer failed, so a
        // broken transfer still counts for what it sent.
        EXPECT_EQ(f.booked().size(), 1u);
        EXPECT_EQ(f.booked().front().second, 3 * UriToResourceHandler::BUFFER_SIZE);
    }
    {
        // A file on disk shorter than the store says: the same cut answer.
        Fixture f;
        const size_t size = 2000000;
        // The file holds 1000000 bytes while the headers and the entry promise 2000000. The head
        // goes out with the promised length before the end of the file is met.
        f.storeOnDisk(content(size / 2), whole(size), size);
        httpserver::HttpRequest request("GET", I2R, 1, 1, {}, nullptr, nullptr);
        platform::ByteArrayOutputStream sink;
        httpserver::HttpResponse response(request, sink);
        EXPECT_THROW(f.handler->handle("/I2R", "", request, response), platform::IOException);
        EXPECT_TRUE(response.isCommitted());
        EXPECT_LT(response.getBytesWritten(), static_cast<int64_t>(size));
        int64_t booked = 0;
        for (const auto& b : f.booked()) booked += b.second;
        // The sum is one full step: the step that the file could not fill is not booked.
        EXPECT_EQ(booked, UriToResourceHandler::SEND_STEP);
    }
}

TEST(UriToResourceHandler, HoldsTheFileStoreOnlyForTheLookUp) {
    Fixture f;
    auto entry = f.store(content(100), whole(100), 100);
    // Set before the peer thread starts, as the flag is written without a lock.
    entry->holdFirstRead();
    std::thread peer([&] { f.ask(I2R); });
    ASSERT_TRUE(testsupport::eventually([&] { return entry->reading.load(); }));
    // The body is waiting for its bytes; other store users are not.
    auto& monitor = f.files->getMonitor();
    // Tried from this thread while the peer is known to be inside its first read. If the handler
    // kept the monitor for the length of the body, try_lock would go on failing until the time
    // allowed runs out. A short use by someone else is bridged by trying again.
    const bool free = testsupport::eventually([&] {
        if (!monitor.try_lock()) return false;
        monitor.unlock();
        return true;
    });
    // The peer uses the fixture and the entry, so it is let go and joined before the results are
    // judged.
    entry->release();
    peer.join();
    EXPECT_TRUE(free);
    EXPECT_EQ(entry->closed.load(), 1);
}

TEST(UriToResourceHandler, ChoosesOneRangeOrNamesTheFailure) {
    struct Case {
        std::optional<std::string> header;
        std::string range;
        std::optional<std::string> error;
    };
    // `0-)` is the open range from the start, the choice for a missing or unusable header. Ranges
    // that touch or overlap are merged first, so `3-4,4-9` is the single range 3-9, while
    // `1-2,5-6` stays two and is refused.
    const std::vector<Case> cases = {
        {std::nullopt, "0-)", std::nullopt},
        {std::string("bytes=3-4"), "3-4", std::nullopt},
        {std::string("bytes=3-4,4-9"), "3-9", std::nullopt},
        {std::string("bytes=1-2,5-6"), "0-)", std::string("multi-part responses not supported")},
        {std::string("bytes=9-3"), "0-)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header.value_or("<none>"));
        const auto choice = UriToResourceHandler::chooseRange(c.header);
        // The error column is not compared for this row: the text comes from the range class, and
        // it is enough that there is one.
        if (c.header && *c.header == "bytes=9-3") {
            // An inverted range is a parse failure with the range's message.
            EXPECT_EQ(choice.range.toString(), "0-)");
            EXPECT_TRUE(choice.error);
            continue;
        }
        EXPECT_EQ(choice.range.toString(), c.range);
        EXPECT_EQ(choice.error, c.error);
    }
    // A suffix range that ends past the file's start: no size resolves it,
    // so it counts as an unusable Range and the whole file goes out.
    UriToResourceHandler::RangeChoice odd{util::Range(-5, 10), std::nullopt};
    // Changes its argument as well as returning a range: the failure is written into odd.error,
    // and the result falls back to the whole file, 0-99 for 100 bytes. An empty result would mean
    // a range that can't be served, so the test insists on a value.
    const auto applied = UriToResourceHandler::applyFileSize(odd, 100);
    ASSERT_TRUE(applied);
    EXPECT_EQ(applied->toString(), "0-99");
    EXPECT_EQ(odd.error, std::optional<std::string>("Negative range must end at negative position"));
}
