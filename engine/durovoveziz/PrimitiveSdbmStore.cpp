/*
 * Turns object-store entries into self-contained byte records and back, and keeps them in the page
 * database under their key. encode and decode mirror each other field by field, so a change to one
 * needs the same change in the other and a new RECORD_VERSION. Reading goes through Reader, which
 * tracks the bytes left and refuses a record that is short, overlong or malformed. get and put
 * reach the database under the monitor lock_.
 */
#include "durovoveziz/PrimitiveSdbmStore.h"

#include "io/CustomInputStream.h"
#include "io/CustomOutputStream.h"
#include "platform/ByteArrayInputStream.h"
#include "platform/ByteArrayOutputStream.h"
#include "store/AbstractObjectStore.h"
#include "store/AccessStatisticsImpl.h"
#include "util/RangeSet.h"

#include <limits>
#include <string_view>
#include <utility>
#include <variant>

namespace durovoveziz {

namespace {

// These values are stored in the records, so renumbering them would make existing records
// unreadable or misread.
enum AttributeKind : uint8_t { LONG_ATTRIBUTE = 1, TEXT_ATTRIBUTE = 2, RANGE_SET_ATTRIBUTE = 3 };

// Writes a four-byte length and then the raw bytes, so "ab" takes 6 bytes and an empty text 4. The
// length needs no terminator, which lets a text hold zero bytes.
void writeText(io::CustomOutputStream& out, const std::string& text) {
    if (text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        throw platform::IOException("Text too long for an entry record");
    out.writeInt(static_cast<int32_t>(text.size()));
    out.write(reinterpret_cast<const uint8_t*>(text.data()), 0, static_cast<int32_t>(text.size()));
}

// Every length is checked against what is left, so a damaged count never
// makes a large allocation.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> bytes)
        : left_(bytes.size()),
          in_(std::make_shared<platform::ByteArrayInputStream>(
              std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {}

    uint8_t byte() {
        take(1);
        return static_cast<uint8_t>(in_.readByte());
    }
    // Accepts 0 and 1 alone, although other values could pass for true, so that a shifted or
    // foreign record is noticed early.
    bool flag() {
        const uint8_t b = byte();
        if (b > 1) fail("bad flag");
        return b == 1;
    }
    // minBytesEach is the smallest size one element can have. With 12 bytes left after the count
    // and a minimum of 5, a count of 2 passes (10) and 3 fails (15), before the caller reserves
    // memory for it.
    int32_t count(size_t minBytesEach) {
        take(4);
        const int32_t n = in_.readInt();
        if (n < 0 || static_cast<size_t>(n) * minBytesEach > left_) fail("bad count");
        return n;
    }
    int64_t number() {
        take(8);
        return in_.readLong();
    }
    std::string text() {
        const int32_t n = count(1);
        take(static_cast<size_t>(n));
        std::string s(static_cast<size_t>(n), '\0');
        if (n > 0) in_.readFully(reinterpret_cast<uint8_t*>(s.data()), 0, n);
        return s;
    }
    void end() const {
        if (left_ != 0) fail("bytes after the record");
    }
    [[noreturn]] static void fail(const std::string& why) {
        throw platform::IOException("Not an entry record: " + why);
    }

private:
    // Runs before each read from in_, so left_ stays equal to the unread bytes and a short record
    // ends in the store's own failure rather than the stream's.
    void take(size_t n) {
        if (n > left_) fail("cut short");
        left_ -= n;
    }

    size_t left_;
    io::CustomInputStream in_;
};

}  // namespace

PrimitiveSdbmStore::PrimitiveSdbmStore(std::filesystem::path baseDir, std::string name)
    : AbstractSdbmStore(std::move(baseDir), std::move(name)) {}

// The smallest record has an empty id and nothing optional: 2 bytes of tag and version, 4 of id
// length and 3 zero flags, 9 in all. Statistics add six longs, 48 bytes.
std::vector<uint8_t> PrimitiveSdbmStore::encode(const store::ObjectStoreEntry& entry) {
    auto bytes = std::make_shared<platform::ByteArrayOutputStream>();
    io::CustomOutputStream out(bytes);
    out.writeByte(RECORD_TAG);
    out.writeByte(RECORD_VERSION);
    writeText(out, entry.getUniqueId());
    const store::ObjectStoreEntry::KeyList keys = entry.keys();
    // The flag keeps a missing key list apart from an empty one, which is written as flag 1 and
    // count 0.
    out.writeBoolean(keys != nullptr);
    if (keys) {
        out.writeInt(static_cast<int32_t>(keys->size()));
        for (const std::string& k : *keys) writeText(out, k);
    }
    const auto stats = entry.getAccessStatistics();
    out.writeBoolean(stats != nullptr);
    if (stats) {
        out.writeLong(stats->getInflationValue());
        out.writeLong(stats->getAccessCount());
        out.writeLong(stats->getLastAccessTime());
        out.writeLong(stats->getCreationTime());
        out.writeLong(stats->getStorageCost());
        out.writeLong(stats->getRetrievalCost());
    }
    const store::ObjectStoreEntry::AttributeMap attributes = entry.getAttributes();
    out.writeBoolean(attributes != nullptr);
    if (attributes) {
        out.writeInt(static_cast<int32_t>(attributes->size()));
        for (const auto& [name, value] : *attributes) {
            writeText(out, name);
            if (const auto* n = std::get_if<int64_t>(&value)) {
                out.writeByte(LONG_ATTRIBUTE);
                out.writeLong(*n);
            } else if (const auto* s = std::get_if<std::string>(&value)) {
                out.writeByte(TEXT_ATTRIBUTE);
                writeText(out, *s);
            } else {
                // The last branch takes whatever is neither a number nor a text; std::get throws
                // if a further alternative is ever added to the variant without a branch here.
                out.writeByte(RANGE_SET_ATTRIBUTE);
                writeText(out, std::get<util::RangeSet>(value).toString());
            }
        }
    }
    out.flush();
    return bytes->bytes();
}

std::shared_ptr<const store::ObjectStoreEntry> PrimitiveSdbmStore::decode(std::span<const uint8_t> bytes) {
    Reader in(bytes);
    if (bytes.size() < 2 || bytes[0] != RECORD_TAG) Reader::fail("no record tag");
    // The tag was already checked in the span; reading it here moves the stream and left_ past it.
    in.byte();
    if (const uint8_t version = in.byte(); version != RECORD_VERSION)
        Reader::fail("unknown version " + std::to_string(version));
    auto entry = std::make_shared<store::AbstractObjectStoreEntry>();
    entry->setUniqueId(in.text());
    if (in.flag()) {
        // A key takes at least the 4 bytes of its length.
        const int32_t n = in.count(4);
        store::ObjectStoreEntry::Keys keys;
        keys.reserve(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) keys.push_back(in.text());
        entry->setKeys(std::make_shared<const store::ObjectStoreEntry::Keys>(std::move(keys)));
    }
    if (in.flag()) {
        auto stats = std::make_shared<store::AccessStatisticsImpl>();
        stats->setInflationValue(in.number());
        stats->setAccessCount(in.number());
        stats->setLastAccessTime(in.number());
        stats->setCreationTime(in.number());
        stats->setStorageCost(in.number());
        stats->setRetrievalCost(in.number());
        entry->setAccessStatistics(std::move(stats));
    }
    if (in.flag()) {
        // An attribute takes at least 5 bytes: 4 for the length of its name and 1 for its kind.
        const int32_t n = in.count(5);
        store::ObjectStoreEntry::Attributes attributes;
        std::string previous;
        for (int32_t i = 0; i < n; ++i) {
            std::string name = in.text();
            // Written in ascending order, each once: anything else was not
            // written by this store.
            if (i > 0 && name <= previous) Reader::fail("attributes out of order");
            // Copied now because the cases below move name into the map, and the next round still
            // has to compare against it.
            previous = name;
            switch (in.byte()) {
            case LONG_ATTRIBUTE:
                attributes.insert_or_assign(std::move(name), in.number());
                break;
            case TEXT_ATTRIBUTE:
                attributes.insert_or_assign(std::move(name), in.text());
                break;
            case RANGE_SET_ATTRIBUTE: {
                const std::string text = in.text();
                util::RangeSet set;
                // A parse failure is turned into the IOException that the other kinds of damage
                // raise, so callers have one failure to handle.
                try {
                    set = util::RangeSet::parse(text);
                } catch (const platform::Throwable& e) {
                    Reader::fail("bad range set " + text + ": " + e.getMessage());
                }
                // Text that parses but prints differently is refused, so an accepted set is
                // written back with the same bytes.
                if (set.toString() != text) Reader::fail("range set not in its written form: " + text);
                attributes.insert_or_assign(std::move(name), std::move(set));
                break;
            }
            default:
                Reader::fail("unknown attribute kind");
            }
        }
        entry->setAttributes(std::make_shared<const store::ObjectStoreEntry::Attributes>(std::move(attributes)));
    }
    // Without this check a valid record followed by extra bytes would be accepted.
    in.end();
    return entry;
}

PrimitiveSdbmStore::Value PrimitiveSdbmStore::get(const std::string& key) {
    platform::Synchronized sync(lock_);
    std::optional<sdbm::Sdbm::Bytes> bytes = index_->getBytes(bytesOf(key));
    // A missing key gives null, while a damaged record makes decode throw, so callers can tell the
    // two apart.
    if (!bytes) return nullptr;
    return decode(std::span<const uint8_t>(bytes->data(), bytes->size()));
}

void PrimitiveSdbmStore::put(const std::string& key, Value value) {
    if (!value) throw platform::NullPointerException("value");
    // Encoded before the monitor is taken, which keeps the locked part short; a failure to encode
    // leaves the database untouched.
    const std::vector<uint8_t> record = encode(*value);
    platform::Synchronized sync(lock_);
    index_->putBytes(bytesOf(key), record);
}

void PrimitiveSdbmStore::checkPut(const std::string& key, const Value& value) {
    if (!value) throw platform::NullPointerException("value");
    // Encodes the entry just as put does, so the size is judged on the bytes that would be stored.
    index_->checkPair(bytesOf(key), encode(*value));
}

}  // namespace durovoveziz
