#pragma once
// Reads the description of a received tree from a tree document: a DIME
// message whose "text/xml" record (type name format media type) describes the
// tree; the records before it are skipped. The stream is left after the XML
// record's payload, where the record of the serialised nodes may follow.
//
// The description is downloaded input: its numbers are checked before they
// size anything (a file size below 0, a segment size below 1, a depth below
// 1, and an output size other than the named digest's length are refused),
// and the XML is read with the engine's XML reader, which fetches nothing.
// A document that names the published THEX document type is served the copy
// the engine carries.

#include "thex/HashTreeMetadata.h"
#include "thex/XmlEventParser.h"
#include "dime/DimeParser.h"

#include <memory>
#include <optional>
#include <string>

namespace platform {
class InputStream;
}

namespace thex {

class ThexDeserializer {
public:
    // The system identifier of the published THEX document type.
    static constexpr const char* THEX_SYSTEM_ID = "http://open-content.net/spec/thex/thex.dtd";
    static constexpr const char* DTD_RESOURCE = "/lib/thex.dtd";
    // The setting that names the XML reader; only the built-in reader's
    // names are known ("XmlEventParser", "thex.XmlEventParser"), nothing is
    // ever loaded by name.
    static constexpr const char* SAX_DRIVER_PROPERTY = "belmoor.thex.saxDriver";

    // Reads with the reader the setting names (read once per process).
    explicit ThexDeserializer(std::shared_ptr<platform::InputStream> in);
    // Reads with the named reader; none or empty: the default reader.
    ThexDeserializer(std::shared_ptr<platform::InputStream> in, std::optional<std::string> driver);

    // platform::IOException "Thex XML record not found", "Error parsing
    // XML: " + the reader's message, "Couldn't parse number in XML: " +
    // message, and the checks above; platform::NullPointerException for a
    // missing element. The DIME reader's failures pass on.
    HashTreeMetadata deserializeMetadata();

    // A reader for the named driver, with the entity resolver below.
    // DriverNotFound for a name that is not a built-in reader.
    static XmlEventParser getSaxBuilder(const std::optional<std::string>& driverName);
    // The embedded document type for the THEX system identifier; none for
    // any other.
    static std::optional<std::string> resolveEntity(const std::string& publicId, const std::string& systemId);

    // The DIME reader, standing after the XML record once the description
    // has been read.
    dime::DimeParser& getDimeParser() { return dp_; }

    // The setting's value, read on first use.
    static const std::optional<std::string>& getConfiguredDriver();

    class DriverNotFound : public platform::Exception {
    public:
        explicit DriverNotFound(std::string message) : platform::Exception(std::move(message)) {}
        const char* kind() const noexcept override { return "ClassNotFoundException"; }
    };

private:
    std::shared_ptr<platform::InputStream> is_;
    dime::DimeParser dp_;
    std::optional<std::string> driver_;
};

}  // namespace thex
