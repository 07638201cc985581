/*
 * Reads a hash tree's description from a stream of DIME records. deserializeMetadata advances to
 * the first XML record, parses its payload with the parser from getSaxBuilder, takes the elements
 * through child and the numbers through parseNumber, and checks the values before it builds the
 * HashTreeMetadata. The record parser dp_ keeps its place in the stream, so a second call would
 * search only the records that follow.
 */
#include "thex/ThexDeserializer.h"

#include "thex/MessageDigestFactory.h"
#include "thex/ThexConstants.h"
#include "thex/UuidUri.h"

#include "platform/Exception.h"
#include "platform/InputStream.h"
#include "platform/Logging.h"
#include "platform/Resources.h"
#include "platform/SystemProperties.h"

#include <iostream>
#include <limits>

namespace thex {

namespace {

log4cxx::LoggerPtr logger() {
    // Created on first use, so it does not depend on the order in which static objects are
    // initialised.
    static const log4cxx::LoggerPtr log = platform::Logging::getLogger("com.ravazivadazizod.thex.ThexDeserializer");
    return log;
}

// A decimal number as the peers' run time parses one: an optional sign, then
// digits only, within the type's range.
int64_t parseNumber(const std::optional<std::string>& text, int64_t min, int64_t max) {
    if (!text) throw platform::IOException("Couldn't parse number in XML: null");
    const std::string& s = *text;
    const std::string bad = "Couldn't parse number in XML: For input string: \"" + s + "\"";
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
    // Catches both an empty text and a sign with no digits after it.
    if (i == s.size()) throw platform::IOException(bad);
    __int128 v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') throw platform::IOException(bad);
        v = v * 10 + (s[i] - '0');
        // One more than max is let through because the smallest value's magnitude is one larger:
        // for int32_t, 2147483648 passes here and is valid once negated, while the unsigned form
        // fails the range check below. Stopping here also keeps a long run of digits from
        // overflowing v.
        if (v > static_cast<__int128>(max) + 1) throw platform::IOException(bad);
    }
    if (negative) v = -v;
    if (v < min || v > max) throw platform::IOException(bad);
    return static_cast<int64_t>(v);
}

int32_t parseInt(const std::optional<std::string>& text) {
    return static_cast<int32_t>(
        parseNumber(text, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

std::shared_ptr<XmlElement> child(const XmlElement& root, const char* name) {
    auto element = root.getChild(name);
    // A missing element surfaces as a NullPointerException, unlike a bad number, which is an
    // IOException; callers that handle both need to know the difference.
    if (!element) throw platform::NullPointerException(std::string("Missing element in XML: ") + name);
    return element;
}

}  // namespace

ThexDeserializer::ThexDeserializer(std::shared_ptr<platform::InputStream> in)
    : ThexDeserializer(std::move(in), getConfiguredDriver()) {}

ThexDeserializer::ThexDeserializer(std::shared_ptr<platform::InputStream> in, std::optional<std::string> driver)
    : is_(in), dp_(std::move(in)), driver_(std::move(driver)) {}

const std::optional<std::string>& ThexDeserializer::getConfiguredDriver() {
    // The property is read once per process; a later change to it has no effect.
    static const std::optional<std::string> driver = platform::SystemProperties::getProperty(SAX_DRIVER_PROPERTY);
    return driver;
}

XmlEventParser ThexDeserializer::getSaxBuilder(const std::optional<std::string>& driverName) {
    // The name is only checked, since there is a single parser: no name, an empty one, or the
    // parser's own name with or without the "thex." prefix is accepted.
    if (driverName && !driverName->empty() && *driverName != XmlEventParser::NAME &&
        *driverName != std::string("thex.") + XmlEventParser::NAME)
        throw DriverNotFound(*driverName);
    XmlEventParser parser;
    parser.setEntityResolver(&ThexDeserializer::resolveEntity);
    return parser;
}

std::optional<std::string> ThexDeserializer::resolveEntity(const std::string&, const std::string& systemId) {
    // Returning none leaves the entity unresolved by this function; only the one known system
    // identifier is answered, from the built-in resource.
    if (systemId != THEX_SYSTEM_ID) return std::nullopt;
    // Resource names are relative to the resources' root.
    const auto resource = platform::Resources::getEngineResources().getResource(DTD_RESOURCE + 1);
    if (!resource) {
        std::cerr << "Unable to find resource:" << DTD_RESOURCE << std::endl;
        return std::nullopt;
    }
    return std::string(resource->getText());
}

HashTreeMetadata ThexDeserializer::deserializeMetadata() {
    std::shared_ptr<dime::DimeRecord> xml;
    // Stops at the first match and leaves that payload open for the XML parser; payloads of
    // records passed over are closed.
    while (dp_.hasNext()) {
        auto record = dp_.nextRecord();
        if (record->getTypeNameFormat() == dime::DimeRecord::TypeNameFormat::MEDIA_TYPE &&
            record->getType() == "text/xml") {
            xml = std::move(record);
            break;
        }
        record->getPayload()->close();
    }
    if (!xml) throw platform::IOException("Thex XML record not found");

    const auto payload = xml->getPayload();
    std::shared_ptr<XmlElement> root;
    std::optional<XmlEventParser> parser;
    try {
        // DriverNotFound arises only when a driver name is present, so the handler may dereference
        // driver_, and the retry without a name cannot raise it again.
        parser.emplace(getSaxBuilder(driver_));
    } catch (const DriverNotFound& e) {
        LOG4CXX_WARN(logger(), "Could not construct SAX builder using driver "
                                   << *driver_ << ", falling back to the default: " << platform::describe(e));
        parser.emplace(getSaxBuilder(std::nullopt));
    }
    try {
        root = parser->parseDocument(*payload);
    } catch (const XmlParseException& e) {
        LOG4CXX_ERROR(logger(), "Caught exception loading SAX driver: " << platform::describe(e));
        // Malformed XML reaches the caller as an IOException, the same type as a missing record or
        // an invalid value.
        throw platform::IOException(std::string("Error parsing XML: ") + e.what());
    }

    const auto file = child(*root, "file");
    const auto digest = child(*root, "digest");
    // The published form names the element "serializedtree"; both are read,
    // "serialization" first.
    auto serialization = root->getChild("serialization");
    // The second name goes through child, so when neither element exists the error names
    // "serializedtree".
    if (!serialization) serialization = child(*root, "serializedtree");

    const int64_t fileSize =
        parseNumber(file->getAttribute("size"), std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
    const int32_t segmentSize = parseInt(file->getAttribute("segmentsize"));
    const int32_t outputSize = parseInt(digest->getAttribute("outputsize"));
    // The text attributes may be absent and become empty, whereas an absent number makes
    // parseNumber throw.
    const std::string algorithm = digest->getAttribute("algorithm").value_or("");
    const std::string type = serialization->getAttribute("type").value_or("");
    std::string uri = serialization->getAttribute("uri").value_or("");
    const int32_t depth = parseInt(serialization->getAttribute("depth"));

    // parseNumber admits the whole range of the type, so these checks set the real limits: a file
    // size of 0 is valid, but segment size and depth start at 1.
    if (fileSize < 0) throw platform::IOException("Invalid file size in XML: " + std::to_string(fileSize));
    if (segmentSize < 1) throw platform::IOException("Invalid segment size in XML: " + std::to_string(segmentSize));
    if (depth < 1) throw platform::IOException("Invalid depth in XML: " + std::to_string(depth));
    // A known algorithm fixes the digest length, so a SHA-1 URI with an output size other than 20
    // is refused. An unknown URI is kept as it is and needs only a positive size.
    if (const auto name = ThexConstants::getAlgorithmForUri(algorithm)) {
        const int32_t length = MessageDigestFactory::getInstance(*name)->getDigestLength();
        if (outputSize != length)
            throw platform::IOException("Digest output size " + std::to_string(outputSize) +
                                        " does not match the length " + std::to_string(length) + " of " + algorithm);
    } else if (outputSize < 1) {
        throw platform::IOException("Invalid digest output size in XML: " + std::to_string(outputSize));
    }
    // A tree without a URI is given a created one, so that the metadata still has a name for it.
    if (uri.empty()) uri = UuidUri::create();

    return HashTreeMetadata(HashTreeParameters(fileSize, segmentSize, outputSize, depth),
                            HashTreeSerializationMetadata(algorithm, type, uri));
}

}  // namespace thex
