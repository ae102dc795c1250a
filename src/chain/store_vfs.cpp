#include "chain/store_vfs.h"

#ifdef __linux__
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace klov::detail {
namespace {

// Large enough that the system call per write is lost in the copying, small enough to
// keep for good.
constexpr std::size_t kGatherBytes = 1 << 20;
// The unix layer writes at most this much per call: it keeps only the low 17 bits of a
// length, being made for page-sized writes.
constexpr std::size_t kWriteSlice = 31 * 4096;
constexpr int kFrameHeaderBytes = 24;  // a log frame header; bytes 4..7 are nonzero on a commit

// SQLite allocates vfs.szOsFile bytes per open file; this record comes first, the system
// layer's own file object after it.
struct GatherFile {
  sqlite3_file base;  // what SQLite sees; first, so the two pointers convert
  sqlite3_file* real;
  bool log;           // only the log is gathered and read ahead
  bool commit_frame;  // the last write was the header of a log frame that ends a commit
  sqlite3_int64 start;     // file offset of buffer[0]
  std::size_t used;        // bytes held: answered as written, not yet taken by the system
  sqlite3_int64 last_end;  // where the last write ended; the held bytes, if any, end here
  unsigned char* buffer;   // kGatherBytes, made on first use
  // Reading the log one frame after the other, as a checkpoint does, is served from a
  // window read ahead in one call. It never covers held bytes.
  unsigned char* ahead;  // kWriteSlice, made on first use
  sqlite3_int64 ahead_start;
  std::size_t ahead_len;
  sqlite3_int64 last_read_end;
  int writeback_fd;  // the log's own descriptor for starting its write-out, or -1
};
static_assert(std::is_standard_layout_v<GatherFile>);
constexpr std::size_t kRealOffset =
    (sizeof(GatherFile) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
    alignof(std::max_align_t);

GatherFile& of(sqlite3_file* f) { return *reinterpret_cast<GatherFile*>(f); }
sqlite3_vfs* real_vfs(sqlite3_vfs* v) { return static_cast<sqlite3_vfs*>(v->pAppData); }
const sqlite3_io_methods& real_io(const GatherFile& f) { return *f.real->pMethods; }
sqlite3_int64 held_end(const GatherFile& f) { return f.start + static_cast<sqlite3_int64>(f.used); }

// The unix layer's own code on failure: SQLITE_FULL for a full disk, else SQLITE_IOERR_WRITE.
int write_through(GatherFile& f, const unsigned char* data, std::size_t n, sqlite3_int64 offset) {
  for (std::size_t done = 0; done < n;) {
    const std::size_t part = std::min(n - done, kWriteSlice);
    const int rc = real_io(f).xWrite(f.real, data + done, static_cast<int>(part),
                                     offset + static_cast<sqlite3_int64>(done));
    if (rc != SQLITE_OK) return rc;
    done += part;
  }
  return SQLITE_OK;
}

// The held bytes stay held until the system has taken every one of them; writing part of
// them again later writes the same bytes.
int flush(GatherFile& f) {
  if (f.used == 0) return SQLITE_OK;
  const int rc = write_through(f, f.buffer, f.used, f.start);
  if (rc == SQLITE_OK) f.used = 0;
  return rc;
}

int gather_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  GatherFile& f = of(file);
  if (!f.log) return real_io(f).xWrite(f.real, data, amount, offset);
  f.ahead_len = 0;
  const auto n = static_cast<std::size_t>(amount);
  const auto* bytes = static_cast<const unsigned char*>(data);
  const bool ends_commit = std::exchange(f.commit_frame, false);
  const bool commit_header =
      amount == kFrameHeaderBytes && (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
  const bool appends = offset == f.last_end;
  // What is held goes first: a write elsewhere must not be overtaken by older bytes. On
  // failure this write is not held either, as the unix layer's failed write leaves nothing.
  if (!appends || f.used + n > kGatherBytes) {
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
  }
  if (appends && !f.buffer && n <= kGatherBytes)
    f.buffer = static_cast<unsigned char*>(std::malloc(kGatherBytes));
  if (!appends || n > kGatherBytes || !f.buffer) {
    const int rc = write_through(f, bytes, n, offset);
    if (rc != SQLITE_OK) return rc;
  } else {
    if (f.used == 0) f.start = offset;
    std::memcpy(f.buffer + f.used, bytes, n);
    f.used += n;
    // The page after a commit frame's header completes the commit: once SQLite hears back
    // from this write, the commit may be shown to other connections.
    if (ends_commit) {
      if (int rc = flush(f); rc != SQLITE_OK) {
        f.used -= n;
        f.last_end = offset;
        return rc;
      }
    }
  }
  f.last_end = offset + amount;
  f.commit_frame = commit_header;
  return SQLITE_OK;
}

int gather_close(sqlite3_file* file) {
  GatherFile& f = of(file);
  const int flushed = flush(f);
  const int closed = f.real->pMethods ? real_io(f).xClose(f.real) : SQLITE_OK;
  std::free(f.buffer);
  std::free(f.ahead);
#ifdef __linux__
  if (f.writeback_fd >= 0) ::close(f.writeback_fd);
#endif
  f.~GatherFile();
  return flushed != SQLITE_OK ? flushed : closed;
}

// Frames follow each other at this distance or less: a frame header lies between pages.
constexpr sqlite3_int64 kFrameGap = 64;

int gather_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 at) {
  GatherFile& f = of(file);
  const auto n = static_cast<std::size_t>(amount);
  const sqlite3_int64 end = at + amount;
  // Held bytes are the newest of their range: a read of them waits until they are written.
  if (f.used > 0 && at < held_end(f) && end > f.start) {
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
    f.ahead_len = 0;
  }
  const bool in_window = f.ahead_len > 0 && at >= f.ahead_start &&
                         end <= f.ahead_start + static_cast<sqlite3_int64>(f.ahead_len);
  const bool onward = at >= f.last_read_end && at - f.last_read_end <= kFrameGap;
  f.last_read_end = end;
  if (in_window) {
    std::memcpy(out, f.ahead + (at - f.ahead_start), n);
    return SQLITE_OK;
  }
  if (!f.log || !onward || n > kWriteSlice) return real_io(f).xRead(f.real, out, amount, at);
  sqlite3_int64 size = 0;
  if (!f.ahead) f.ahead = static_cast<unsigned char*>(std::malloc(kWriteSlice));
  if (!f.ahead || real_io(f).xFileSize(f.real, &size) != SQLITE_OK || size < end)
    return real_io(f).xRead(f.real, out, amount, at);
  // The window stops short of held bytes, which the file does not have yet.
  const sqlite3_int64 limit = f.used > 0 && f.start >= end ? std::min(size, f.start) : size;
  const auto len = static_cast<std::size_t>(std::min<sqlite3_int64>(limit - at, kWriteSlice));
  f.ahead_len = 0;
  if (int rc = real_io(f).xRead(f.real, f.ahead, static_cast<int>(len), at); rc != SQLITE_OK)
    return real_io(f).xRead(f.real, out, amount, at);
  f.ahead_start = at;
  f.ahead_len = len;
  std::memcpy(out, f.ahead, n);
  return SQLITE_OK;
}

int gather_truncate(sqlite3_file* file, sqlite3_int64 size) {
  GatherFile& f = of(file);
  f.ahead_len = 0;
  if (int rc = real_io(f).xTruncate(f.real, size); rc != SQLITE_OK) return rc;
  // Held bytes past the new end are cut, as they would have been once written.
  if (f.used > 0 && size < held_end(f))
    f.used = size > f.start ? static_cast<std::size_t>(size - f.start) : 0;
  f.last_end = std::min(f.last_end, size);
  return SQLITE_OK;
}
int gather_sync(sqlite3_file* file, int flags) {
  GatherFile& f = of(file);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return real_io(f).xSync(f.real, flags);
}
// The size counts the held bytes, so that nothing need be written to tell it.
int gather_size(sqlite3_file* file, sqlite3_int64* size) {
  GatherFile& f = of(file);
  const int rc = real_io(f).xFileSize(f.real, size);
  if (rc == SQLITE_OK && f.used > 0) *size = std::max(*size, held_end(f));
  return rc;
}
int gather_lock(sqlite3_file* f, int level) { return real_io(of(f)).xLock(of(f).real, level); }
int gather_unlock(sqlite3_file* f, int level) { return real_io(of(f)).xUnlock(of(f).real, level); }
int gather_reserved(sqlite3_file* f, int* out) {
  return real_io(of(f)).xCheckReservedLock(of(f).real, out);
}
int gather_control(sqlite3_file* f, int op, void* arg) {
  return real_io(of(f)).xFileControl(of(f).real, op, arg);
}
int gather_sector(sqlite3_file* f) { return real_io(of(f)).xSectorSize(of(f).real); }
int gather_device(sqlite3_file* f) { return real_io(of(f)).xDeviceCharacteristics(of(f).real); }
int gather_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return real_io(of(f)).xShmMap(of(f).real, region, size, extend, out);
}
int gather_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_io(of(f)).xShmLock(of(f).real, offset, n, flags);
}
void gather_shm_barrier(sqlite3_file* f) { real_io(of(f)).xShmBarrier(of(f).real); }
int gather_shm_unmap(sqlite3_file* f, int remove) {
  return real_io(of(f)).xShmUnmap(of(f).real, remove);
}
// No mapping while bytes are held: SQLite then reads through gather_read.
int gather_fetch(sqlite3_file* file, sqlite3_int64 at, int n, void** out) {
  GatherFile& f = of(file);
  if (f.used > 0) {
    *out = nullptr;
    return SQLITE_OK;
  }
  return real_io(f).xFetch(f.real, at, n, out);
}
int gather_unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) {
  return real_io(of(f)).xUnfetch(of(f).real, at, p);
}

// One table per version of the system layer's methods, so that SQLite calls nothing the
// layer below lacks.
constexpr sqlite3_io_methods io_methods(int version) {
  return {version,        gather_close,    gather_read,        gather_write,     gather_truncate,
          gather_sync,    gather_size,     gather_lock,        gather_unlock,    gather_reserved,
          gather_control, gather_sector,   gather_device,      gather_shm_map,   gather_shm_lock,
          gather_shm_barrier, gather_shm_unmap, gather_fetch, gather_unfetch};
}
constexpr sqlite3_io_methods kIoMethods[] = {io_methods(1), io_methods(2), io_methods(3)};

int gather_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
                int* out_flags) {
  auto* f = new (file) GatherFile{};
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealOffset);
  f->log = flags & SQLITE_OPEN_WAL;
  f->writeback_fd = -1;
  sqlite3_vfs* below = real_vfs(vfs);
  std::memset(f->real, 0, static_cast<std::size_t>(below->szOsFile));
  const int rc = below->xOpen(below, name, f->real, flags, out_flags);
  if (rc != SQLITE_OK || !f->real->pMethods) {
    // A failed open may still need its own close, and SQLite calls none of ours.
    if (f->real->pMethods) f->real->pMethods->xClose(f->real);
    f->~GatherFile();
    file->pMethods = nullptr;
    return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
  }
  const int version = std::clamp(f->real->pMethods->iVersion, 1, 3);
  f->base.pMethods = &kIoMethods[version - 1];
  // Only the log: SQLite holds no lock on it, which closing a second descriptor of the
  // main file would drop.
#ifdef __linux__
  if (f->log && name) f->writeback_fd = ::open(name, O_RDONLY | O_CLOEXEC);
#endif
  return SQLITE_OK;
}

sqlite3_vfs make_vfs(sqlite3_vfs* below) {
  sqlite3_vfs v{};
  v.iVersion = std::min(below->iVersion, 3);
  v.szOsFile = static_cast<int>(kRealOffset) + below->szOsFile;
  v.mxPathname = below->mxPathname;
  v.zName = "klov-gather";
  v.pAppData = below;
  v.xOpen = gather_open;
  v.xDelete = [](sqlite3_vfs* s, const char* n, int d) { return real_vfs(s)->xDelete(real_vfs(s), n, d); };
  v.xAccess = [](sqlite3_vfs* s, const char* n, int fl, int* out) {
    return real_vfs(s)->xAccess(real_vfs(s), n, fl, out);
  };
  v.xFullPathname = [](sqlite3_vfs* s, const char* n, int size, char* out) {
    return real_vfs(s)->xFullPathname(real_vfs(s), n, size, out);
  };
  v.xDlOpen = [](sqlite3_vfs* s, const char* n) { return real_vfs(s)->xDlOpen(real_vfs(s), n); };
  v.xDlError = [](sqlite3_vfs* s, int n, char* out) { real_vfs(s)->xDlError(real_vfs(s), n, out); };
  v.xDlSym = [](sqlite3_vfs* s, void* h, const char* n) { return real_vfs(s)->xDlSym(real_vfs(s), h, n); };
  v.xDlClose = [](sqlite3_vfs* s, void* h) { real_vfs(s)->xDlClose(real_vfs(s), h); };
  v.xRandomness = [](sqlite3_vfs* s, int n, char* out) {
    return real_vfs(s)->xRandomness(real_vfs(s), n, out);
  };
  v.xSleep = [](sqlite3_vfs* s, int us) { return real_vfs(s)->xSleep(real_vfs(s), us); };
  v.xCurrentTime = [](sqlite3_vfs* s, double* t) { return real_vfs(s)->xCurrentTime(real_vfs(s), t); };
  v.xGetLastError = [](sqlite3_vfs* s, int n, char* out) {
    return real_vfs(s)->xGetLastError(real_vfs(s), n, out);
  };
  v.xCurrentTimeInt64 = [](sqlite3_vfs* s, sqlite3_int64* t) {
    return real_vfs(s)->xCurrentTimeInt64(real_vfs(s), t);
  };
  v.xSetSystemCall = [](sqlite3_vfs* s, const char* n, sqlite3_syscall_ptr p) {
    return real_vfs(s)->xSetSystemCall(real_vfs(s), n, p);
  };
  v.xGetSystemCall = [](sqlite3_vfs* s, const char* n) {
    return real_vfs(s)->xGetSystemCall(real_vfs(s), n);
  };
  v.xNextSystemCall = [](sqlite3_vfs* s, const char* n) {
    return real_vfs(s)->xNextSystemCall(real_vfs(s), n);
  };
  return v;
}

}  // namespace

const char* gathering_vfs() {
  static sqlite3_vfs vfs;
  static const char* const name = []() -> const char* {
    sqlite3_vfs* below = sqlite3_vfs_find(nullptr);
    if (!below) return nullptr;
    vfs = make_vfs(below);
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK ? vfs.zName : nullptr;
  }();
  return name;
}

namespace {

GatherFile* log_of(sqlite3* db) {
  sqlite3_file* log = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK || !log ||
      !log->pMethods || log->pMethods->xClose != gather_close)
    return nullptr;
  return &of(log);
}

}  // namespace

int flush_log(sqlite3* db) {
  GatherFile* log = log_of(db);
  return log ? flush(*log) : SQLITE_OK;
}

void drop_held_log(sqlite3* db) {
  if (GatherFile* log = log_of(db)) {
    log->used = 0;
    log->commit_frame = false;
  }
}

void drop_log_read_ahead(sqlite3* db) {
  if (GatherFile* log = log_of(db)) log->ahead_len = 0;
}

void start_log_writeback(sqlite3* db) {
  GatherFile* log = log_of(db);
#ifdef __linux__
  if (log && log->writeback_fd >= 0)
    (void)sync_file_range(log->writeback_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)log;
#endif
}

}  // namespace klov::detail
