// A peer's request to the peer server: its path, query and Range header come
// from any machine on the network. Every input gives a key or none (never an
// empty one), and a range choice that either names its failure or yields a
// range inside the file (or none), for any file size.

#include "FuzzSupport.h"
#include "tandrix/UriToResourceHandler.h"
#include "util/Range.h"

#include <optional>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::Input input(data, size);
    const uint8_t flags = input.byte();
    const int64_t fileSize = input.position();
    const std::string text(input.rest());
    // path NUL query NUL range
    const size_t first = text.find('\0');
    const std::string path = text.substr(0, first);
    std::optional<std::string> query;
    std::optional<std::string> range;
    if (first != std::string::npos) {
        const size_t second = text.find('\0', first + 1);
        query = text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
        if (second != std::string::npos) range = text.substr(second + 1);
    }
    if (flags & 1) query.reset();

    std::optional<std::string> fixed;
    const auto key = tandrix::UriToResourceHandler::readKey("/I2R", path, query, &fixed);
    fuzzsupport::check(!key || !key->empty(), "empty key", path);

    auto choice = tandrix::UriToResourceHandler::chooseRange(range);
    if (choice.error) fuzzsupport::check(choice.range == util::Range(0, true), "failure with a range", *choice.error);
    const auto applied = tandrix::UriToResourceHandler::applyFileSize(choice, fileSize);
    if (applied && fileSize > 0) {
        fuzzsupport::check(!applied->isMinNegInf() && applied->getMin() >= 0 && applied->getMax() <= fileSize - 1,
                           "range outside the file", applied->toString());
    }
    return 0;
}
