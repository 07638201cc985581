#pragma once
// What a download client hands its work to: the sources to use, the data file
// to download into, and the end of the download.

#include <memory>

namespace io {
class PrivilegedReaderCommittableRaf;
}

namespace kelvra {

class RangeSource;

class KelvraDownloader {
public:
    virtual ~KelvraDownloader() = default;

    virtual void addSource(std::shared_ptr<RangeSource> source) = 0;
    virtual void close() = 0;
    virtual void download(std::shared_ptr<io::PrivilegedReaderCommittableRaf> raf) = 0;

protected:
    KelvraDownloader() = default;
    KelvraDownloader(const KelvraDownloader&) = default;
    KelvraDownloader& operator=(const KelvraDownloader&) = default;
};

}  // namespace kelvra
