/*
 * The three functions of the sparse-file support library. Each takes a
 * NUL-terminated narrow path and returns its result directly; the library
 * keeps no state between calls and needs no initialisation, so every function
 * may be called from any thread.
 */
#ifndef SPARSEFILEUTIL_H
#define SPARSEFILEUTIL_H

#include <stdint.h>

#if defined(_WIN32)
#  if defined(SPARSEFILEUTIL_BUILD)
#    define SPARSEFILEUTIL_API __declspec(dllexport)
#  else
#    define SPARSEFILEUTIL_API __declspec(dllimport)
#  endif
#else
#  define SPARSEFILEUTIL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Marks the existing file sparse. 0 when done, otherwise the system's error
 * code (Windows: GetLastError; elsewhere errno), also when the file cannot be
 * opened for writing. On Linux every file may have holes, so only the opening
 * is checked.
 */
SPARSEFILEUTIL_API int32_t setSparseFlag(const char* path);

/*
 * 1 when the file is sparse: on Windows its sparse attribute is set; on Linux
 * it has a hole (SEEK_HOLE finds one before the end, or fewer blocks are
 * allocated than its size needs). 0 otherwise and when it cannot be examined.
 */
SPARSEFILEUTIL_API unsigned char querySparseFlag(const char* path);

/*
 * 1 when the file system can keep holes: on Windows the path must name a
 * volume's root directory with its trailing backslash ("C:\"); on Linux any
 * path on the file system will do.
 */
SPARSEFILEUTIL_API unsigned char sparseFlagSupported(const char* path);

#ifdef __cplusplus
}
#endif

#endif
