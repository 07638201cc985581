/* The sparse-file support library for Windows (NTFS sparse files). */
#include "sparsefileutil.h"

#include <stdio.h>
#include <windows.h>
#include <winioctl.h>

#ifndef FSCTL_SET_SPARSE
#define FSCTL_SET_SPARSE 0x000900C4
#endif
#ifndef FILE_ATTRIBUTE_SPARSE_FILE
#define FILE_ATTRIBUTE_SPARSE_FILE 0x200
#endif
#ifndef FILE_SUPPORTS_SPARSE_FILES
#define FILE_SUPPORTS_SPARSE_FILES 0x40
#endif

SPARSEFILEUTIL_API int32_t setSparseFlag(const char* path) {
    if (path == NULL) return ERROR_INVALID_PARAMETER;
    /* Share mode 0 makes this fail while another handle holds the file open for reading or
       writing, and OPEN_EXISTING keeps a wrong path from creating a file. */
    HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        /* Taken before printf and fflush, which may change the thread's last error. */
        DWORD error = GetLastError();
        printf("Could not open handle for %s\n", path);
        fflush(stdout);
        /* Not 0: the caller must not take an unopened file for a sparse one. */
        return error != 0 ? (int32_t)error : ERROR_OPEN_FAILED;
    }
    int32_t result = 0;
    DWORD returned = 0;
    /* A null input buffer means "set the flag"; the byte count must be passed because there is no
       OVERLAPPED. */
    if (!DeviceIoControl(file, FSCTL_SET_SPARSE, NULL, 0, NULL, 0, &returned, NULL)) {
        result = (int32_t)GetLastError();
        printf("Error encountered while setting sparse flag: %d\n", (int)result);
        fflush(stdout);
    }
    CloseHandle(file);
    return result;
}

SPARSEFILEUTIL_API unsigned char querySparseFlag(const char* path) {
    if (path == NULL) return 0;
    DWORD attributes = GetFileAttributesA(path);
    /* The failure value has all bits set, so without this check a missing file would test as
       sparse. */
    if (attributes == INVALID_FILE_ATTRIBUTES) return 0;
    /* The comparison is needed: 0x200 cut to an unsigned char would be 0. */
    return (attributes & FILE_ATTRIBUTE_SPARSE_FILE) != 0;
}

SPARSEFILEUTIL_API unsigned char sparseFlagSupported(const char* path) {
    if (path == NULL) return 0;
    DWORD flags = 0;
    if (!GetVolumeInformationA(path, NULL, 0, NULL, NULL, &flags, NULL, 0)) return 0;
    return (flags & FILE_SUPPORTS_SPARSE_FILES) != 0;
}
