/*
 * Draws one random UUID on first use, in a thread-safe static, and returns it ever after.
 */
#include "tandrix/TandrixConstants.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace tandrix {

const std::string& TandrixConstants::productInstanceUuid() {
    static const std::string uuid = boost::uuids::to_string(boost::uuids::random_generator()());
    return uuid;
}

}  // namespace tandrix
