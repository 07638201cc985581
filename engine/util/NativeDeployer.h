#pragma once
// Deploys the engine's native support libraries: finds, in the list file
// "lib/native.properties" among the resources, the libraries meant for the
// running platform, copies a requested one into the per-user data directory
// unless an identical copy (same MD5) is there already, and hands back that
// copy for loading.
//
// Safety of what gets loaded:
// - the copy's place comes only from the list file (sanitised, inside the
//   data directory), never from the caller's text;
// - a copy is written to a sibling temporary file and renamed into place, so
//   no reader ever sees half a library;
// - deployLibrary keeps the checked file open and load() goes through that
//   descriptor, so the library loaded is the very file whose digest matched,
//   even if the path is replaced in between.
//
// All operations are static and serialised by one process-wide monitor, so
// two libraries requested from different threads are never copied over each
// other.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace platform {
class InputStream;
class Resources;
}  // namespace platform

namespace util {

class NativeDeployer {
public:
    static constexpr const char* LIST_RESOURCE = "lib/native.properties";
    static constexpr const char* KEY_PREFIX = "com.ravazivadazizod.native.";
    static constexpr const char* KEYS_KEY = "com.ravazivadazizod.native.keys";
    // The pause before a copy is written.
    static constexpr int64_t WRITE_PAUSE_MILLIS = 200;
    static constexpr int32_t COPY_BUFFER_SIZE = 32768;
    static constexpr int32_t DIGEST_BUFFER_SIZE = 8192;

    using Sleeper = std::function<void(int64_t millis)>;

    // A deployed copy whose content matched the resource, kept open.
    class DeployedLibrary {
    public:
        DeployedLibrary(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
        ~DeployedLibrary();
        DeployedLibrary(DeployedLibrary&& other) noexcept;
        DeployedLibrary& operator=(DeployedLibrary&& other) noexcept;
        DeployedLibrary(const DeployedLibrary&) = delete;
        DeployedLibrary& operator=(const DeployedLibrary&) = delete;

        // Absolute.
        const std::filesystem::path& getPath() const { return path_; }
        // Loads the checked file (not whatever the path names now). The handle
        // is never closed: the library's functions may run on any thread until
        // the process ends. Fails with platform::UnsatisfiedLinkError carrying
        // the loader's message.
        void* load() const;

    private:
        std::filesystem::path path_;
        int fd_;
    };

    NativeDeployer() = delete;

    // The platform key, computed once on first use from "os.name" and "os.arch".
    static const std::string& OS_ARCH();
    // "win32" for an operating system name starting with "Windows " (with
    // the space); else the lower-case name, "-", and "x86" when the lower-case
    // processor name contains "86", else that lower-case processor name.
    static std::string computeOsArch(const std::string& osName, const std::string& archName);

    // The absolute path of a deployed, up-to-date copy of the named library;
    // none when it is not listed for this platform or cannot be deployed
    // (logged). Never fails.
    static std::optional<std::filesystem::path> getLibraryPath(const platform::Resources& resources,
                                                               const std::string& libraryName);
    // As getLibraryPath, keeping the checked copy open for load().
    static std::optional<DeployedLibrary> deployLibrary(const platform::Resources& resources,
                                                        const std::string& libraryName);

    // Library name -> resource path, for the running platform / the given
    // platform key, from every list file the resources hold (a later entry of
    // a name replaces an earlier one). Fails with platform::IOException for a
    // list without the keys entry or a listed key without its ".osarch",
    // ".name" or ".path" entry.
    static std::map<std::string, std::string> findLibraries(const platform::Resources& resources);
    static std::map<std::string, std::string> findLibraries(const platform::Resources& resources,
                                                            const std::string& osArch);

    // Deploys one resource into the data directory and returns the copy's
    // absolute path; none when the resource is missing or an existing copy
    // cannot be replaced (logged). Fails with platform::IllegalArgumentException
    // for an absolute resource path ("<path> isn't relative") or an element
    // that sanitises to nothing, and with platform::IOException when writing fails.
    static std::optional<std::filesystem::path> getLocalResourcePath(const platform::Resources& resources,
                                                                     const std::string& resourcePath);

    // Lower-case hexadecimal MD5 of everything the stream delivers; none on
    // an I/O error (logged). The stream is closed afterwards.
    static std::optional<std::string> computeDigest(platform::InputStream& in);

    // Replaces the pause before a copy is written (tests); returns the old one.
    static Sleeper setSleeper(Sleeper sleeper);

private:
    static std::optional<DeployedLibrary> deployResource(const platform::Resources& resources,
                                                         const std::string& resourcePath);
};

}  // namespace util
