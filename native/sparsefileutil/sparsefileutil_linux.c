/* The sparse-file support library for Linux. */
#define _GNU_SOURCE
#include "sparsefileutil.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <unistd.h>

/* Magic numbers not every kernel header set defines. */
#ifndef XFS_SUPER_MAGIC
#define XFS_SUPER_MAGIC 0x58465342
#endif
#ifndef BTRFS_SUPER_MAGIC
#define BTRFS_SUPER_MAGIC 0x9123683E
#endif
#ifndef F2FS_SUPER_MAGIC
#define F2FS_SUPER_MAGIC 0xF2F52010
#endif
#define ZFS_SUPER_MAGIC 0x2FC12FC1
#define JFS_SUPER_MAGIC 0x3153464a
#define OCFS2_SUPER_MAGIC 0x7461636f
#ifndef NILFS_SUPER_MAGIC
#define NILFS_SUPER_MAGIC 0x3434
#endif
#ifndef REISERFS_SUPER_MAGIC
#define REISERFS_SUPER_MAGIC 0x52654973
#endif

static int openFile(const char* path, int flags) {
    int fd;
    /* O_NONBLOCK: a FIFO without a peer must not hang the caller. */
    do {
        fd = open(path, flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

SPARSEFILEUTIL_API int32_t setSparseFlag(const char* path) {
    if (path == NULL) return EINVAL;
    int fd = openFile(path, O_WRONLY);
    if (fd < 0) {
        int error = errno;
        printf("Could not open handle for %s\n", path);
        fflush(stdout);
        /* Not 0: the caller must not take an unwritable file for a sparse one. */
        return error != 0 ? error : EIO;
    }
    close(fd);
    return 0;
}

SPARSEFILEUTIL_API unsigned char querySparseFlag(const char* path) {
    if (path == NULL) return 0;
    int fd = openFile(path, O_RDONLY);
    if (fd < 0) return 0;
    unsigned char sparse = 0;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        off_t hole = lseek(fd, 0, SEEK_HOLE);
        if (hole >= 0 && hole < st.st_size) {
            sparse = 1;
        } else if (st.st_blocks >= 0 && (st.st_blocks * 512) < st.st_size) {
            /* File systems that report no holes through SEEK_HOLE. */
            sparse = 1;
        }
    }
    close(fd);
    return sparse;
}

SPARSEFILEUTIL_API unsigned char sparseFlagSupported(const char* path) {
    if (path == NULL) return 0;
    struct statfs fs;
    int rc;
    do {
        rc = statfs(path, &fs);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return 0;
    /* Only file systems known to keep holes; FAT-like, network and layered
       ones (whose answer depends on what lies below) count as not supported. */
    switch ((unsigned long)fs.f_type) {
    case EXT4_SUPER_MAGIC: /* also ext2 and ext3 */
    case TMPFS_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case ZFS_SUPER_MAGIC:
    case JFS_SUPER_MAGIC:
    case OCFS2_SUPER_MAGIC:
    case NILFS_SUPER_MAGIC:
    case REISERFS_SUPER_MAGIC:
        return 1;
    default:
        return 0;
    }
}
