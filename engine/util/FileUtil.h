#pragma once
// File helpers: the data directory, safe names and paths inside it, temporary
// files and free temporary names, tree deletion, tree size, exact skips, and
// renames that survive a crash.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace platform {
class InputStream;
}

namespace util {

class FileUtil {
public:
    // accept(directory that was listed, entry name).
    using FilenameFilter = std::function<bool(const std::filesystem::path&, const std::string&)>;

    FileUtil() = delete;

    // Same rule as BelmoorDirCreator::getBelmoorDir.
    static std::optional<std::filesystem::path> getBelmoorDir();

    // A path inside the data directory made of the sanitised elements of a
    // relative path; the relative path itself when there is no data directory.
    // Fails with platform::IllegalArgumentException for an absolute path
    // ("<path> isn't relative") or an element that sanitises to nothing.
    static std::filesystem::path safeBelmoorFile(const std::string& relativePath);

    // Whether the lexically normal form of path lies in (or is) base; with an
    // empty base, whether it is a relative path that does not climb out. The
    // containment test of safeBelmoorFile, for other stores of files named
    // by outside text. Lexical only: links are not resolved.
    static bool staysBelow(const std::filesystem::path& path, const std::filesystem::path& base);

    // Creates a new empty file, beside the target when one is given, else in
    // the data directory's "tmp"; falls back to the platform's temporary
    // directory. Fails with platform::IOException "Unable to create temp file".
    static std::filesystem::path createTempFile(const std::optional<std::filesystem::path>& target);
    // As createTempFile without a target, named prefix + number + ".tmp"
    // (createTempFile's prefix is "belmoor"), for files whose owner must be
    // able to tell its own from everybody else's.
    static std::filesystem::path createTempFileNamed(const std::string& prefix);

    // A name prefix + number + suffix in the directory that does not exist yet;
    // nothing is created. A missing prefix or directory fails with
    // platform::IllegalArgumentException; a missing suffix is the empty text.
    static std::filesystem::path createAbstractTempFile(const std::optional<std::string>& prefix,
                                                        const std::optional<std::string>& suffix,
                                                        const std::optional<std::filesystem::path>& dir);

    // A file name from the last element of the URL's path and query; "index.html"
    // when that leaves nothing.
    static std::string pickSafeFileName(const std::string& url);

    // Keeps letters, digits, "-", "_", space and "." (no two dots in a row);
    // drops everything else, including every non-ASCII character.
    static std::string sanitizeFileName(const std::string& name);

    // Deletes a file or a whole directory tree ("delete" is a keyword here).
    // A symbolic link is removed as a link and never followed. True when
    // everything was deleted; never fails.
    static bool deleteFile(const std::optional<std::filesystem::path>& file);

    // The bytes of the regular files below the directory that the filter
    // accepts (an empty filter accepts all). visited collects the canonical
    // directories seen, so that links count no directory twice.
    static int64_t getDirectoryUsage(const std::filesystem::path& dir, const FilenameFilter& filter,
                                     std::set<std::string>& visited);

    // Skips exactly n bytes, reading where the stream will not skip. Fails
    // with platform::EOFException "Expected <n>, got <skipped>".
    static void skipFully(platform::InputStream& in, int64_t n);

    // Durable renames. A rename that must survive a crash needs the file's
    // bytes on disk before its new name (else a crash can leave the name on
    // an empty or short file), and the directory entry on disk after the
    // rename (else a crash can bring back the old name, or none). So: sync
    // the file, rename, sync the directory (both directories when the file
    // changed directory). An existing destination is replaced by the rename
    // itself, atomically; it is never deleted first.

    // Forces the file's contents and size to stable storage.
    // platform::IOException with the system's reason.
    static void syncFile(const std::filesystem::path& file);
    // Forces a directory's entries to stable storage; the current directory
    // for an empty path. platform::IOException with the system's reason.
    static void syncDirectory(const std::filesystem::path& dir);
    // The directories to sync after a rename from one path to another: the
    // destination's, and the source's when it is another one.
    static void syncDirectoriesOfRename(const std::filesystem::path& from, const std::filesystem::path& to);
    // syncFile(from), the platform's rename, syncDirectoriesOfRename.
    // platform::IOException "<from> -> <to>: <reason>" when the rename
    // fails (the files are then as they were), or the sync's failure.
    static void renameDurably(const std::filesystem::path& from, const std::filesystem::path& to);
};

}  // namespace util
