#pragma once
// Chooses how the slices of live streams are fetched: plainly ("direct"),
// through the cache connection ("durovoveziz") or by the multi-source
// engine ("kelvra", the default), by the system property
// "tandrix.liveDownloadType" (any letter case); an unknown value is
// reported and the default taken. The retired "tandrix.viaDirectDownload"
// is reported when it is set. Read once, at construction.

#include <memory>
#include <string>

namespace durovoveziz {
class DurovoVezizContext;
}

namespace livestreamer {

class EncapsulatorConnectionFactory {
public:
    static constexpr const char* LOGGER_NAME = "com.ravazivadazizod.livestreamer.EncapsulatorConnectionFactory";
    static constexpr const char* DOWNLOAD_TYPE_PROPERTY = "tandrix.liveDownloadType";
    static constexpr const char* VIA_DIRECT_DOWNLOAD_PROPERTY = "tandrix.viaDirectDownload";

    enum class DownloadType { DIRECT, DUROVOVEZIZ, KELVRA };

    explicit EncapsulatorConnectionFactory(std::shared_ptr<durovoveziz::DurovoVezizContext> context);

    DownloadType getDownloadType() const { return downloadType_; }

private:
    std::weak_ptr<durovoveziz::DurovoVezizContext> context_;
    DownloadType downloadType_ = DownloadType::KELVRA;
};

}  // namespace livestreamer
