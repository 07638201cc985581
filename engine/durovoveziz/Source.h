#pragma once
// One source of a download as the request policy hands it to the cache: its
// URL, the URI text it came from, and its kind (authority, gateway, mirror...).

#include "kelvrautil/DataSourceType.h"
#include "platform/URL.h"

#include <string>

namespace durovoveziz {

class Source {
public:
    virtual ~Source() = default;

    virtual platform::URL getUrl() const = 0;
    virtual std::string getUri() const = 0;
    virtual kelvrautil::DataSourceType getDataSourceType() const = 0;

protected:
    Source() = default;
    Source(const Source&) = default;
    Source& operator=(const Source&) = default;
};

}  // namespace durovoveziz
