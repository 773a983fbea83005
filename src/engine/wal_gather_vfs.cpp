#include "engine/wal_gather_vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

// SQLite writes each page of a transaction to the log as two writes (the 24-byte frame header,
// then the page), so a batch that dirties 450 pages costs 900 system calls that each touch one
// or two pages of the page cache. This VFS keeps what a transaction appends in memory and
// writes it in few large pieces:
// - when the commit frame is complete (its header holds the database size, which only a
//   commit frame does), so the write's failure is the commit's failure;
// - before anything that reads, syncs, sizes, truncates or closes the log, before a write that
//   does not continue the gathered run, and when the gathered run reaches kMaxGathered;
// - and, as a second line, on the main database's shared-memory barrier, which SQLite runs
//   before it publishes new frames in the log index: no other connection is ever told of
//   frames that are not in the file yet.
// A killed process loses at most the transaction it had not committed, as without the VFS.
// The log is buffered only when its database was opened through this VFS too (the barrier
// needs the pair); every other file passes straight through.

namespace zentho::engine {

namespace {

constexpr std::size_t kMaxGathered = 8u << 20;
// The unix VFS writes at most 128 KiB - 1 bytes in one call (it masks larger sizes), so the
// gathered run goes down in pieces of 64 KiB.
constexpr std::size_t kWritePiece = 64u << 10;
constexpr int kFrameHeaderBytes = 24;
constexpr sqlite3_int64 kLogHeaderBytes = 32;

sqlite3_vfs* g_root = nullptr;
std::atomic<std::uint64_t> g_log_writes{0};

struct GatherFile {
  sqlite3_file base;
  sqlite3_file* real = nullptr;
  bool wal = false;
  // The last write was the header of a commit frame: its page completes the commit.
  bool commit_pending = false;
  // Main database: its log; log: its main database. Both belong to one connection.
  GatherFile* partner = nullptr;
  const char* db_name = nullptr;
  std::vector<unsigned char> gathered;
  sqlite3_int64 gathered_at = 0;

  bool gathering() const { return wal && partner != nullptr; }

  int flush() {
    int rc = SQLITE_OK;
    for (std::size_t at = 0; at < gathered.size() && rc == SQLITE_OK; at += kWritePiece) {
      const std::size_t n = std::min(kWritePiece, gathered.size() - at);
      rc = real->pMethods->xWrite(real, gathered.data() + at, static_cast<int>(n),
                                  gathered_at + static_cast<sqlite3_int64>(at));
      g_log_writes.fetch_add(1, std::memory_order_relaxed);
    }
    gathered.clear();
    return rc;
  }
};

// Main databases opened through the VFS, by the name pointer SQLite hands to xOpen; the log's
// name leads back to it through sqlite3_filename_database.
std::mutex g_registry_mu;
std::unordered_map<const char*, GatherFile*>& registry() {
  static std::unordered_map<const char*, GatherFile*> r;
  return r;
}

GatherFile* of(sqlite3_file* f) { return reinterpret_cast<GatherFile*>(f); }
sqlite3_file* real_of(sqlite3_file* f) { return of(f)->real; }

std::size_t real_offset() { return (sizeof(GatherFile) + 15) & ~std::size_t{15}; }

int x_close(sqlite3_file* f) {
  GatherFile* g = of(f);
  int rc = g->wal ? g->flush() : SQLITE_OK;
  {
    std::lock_guard lock(g_registry_mu);
    if (g->partner) g->partner->partner = nullptr;
    g->partner = nullptr;
    if (g->db_name) registry().erase(g->db_name);
  }
  int rc2 = g->real->pMethods->xClose(g->real);
  g->~GatherFile();
  return rc != SQLITE_OK ? rc : rc2;
}

int x_read(sqlite3_file* f, void* out, int amt, sqlite3_int64 off) {
  if (int rc = of(f)->flush(); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xRead(real_of(f), out, amt, off);
}

int x_write(sqlite3_file* f, const void* data, int amt, sqlite3_int64 off) {
  GatherFile* g = of(f);
  if (!g->gathering()) {
    if (g->wal) g_log_writes.fetch_add(1, std::memory_order_relaxed);
    return g->real->pMethods->xWrite(g->real, data, amt, off);
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  const auto n = static_cast<std::size_t>(amt);
  const auto end = g->gathered_at + static_cast<sqlite3_int64>(g->gathered.size());
  if (!g->gathered.empty() && off >= g->gathered_at && off + amt <= end) {
    // A frame of this transaction written again in place.
    std::memcpy(g->gathered.data() + (off - g->gathered_at), bytes, n);
  } else if (!g->gathered.empty() && off == end && g->gathered.size() + n <= kMaxGathered) {
    g->gathered.insert(g->gathered.end(), bytes, bytes + n);
  } else {
    if (int rc = g->flush(); rc != SQLITE_OK) return rc;
    g->gathered_at = off;
    g->gathered.assign(bytes, bytes + n);
  }
  if (amt == kFrameHeaderBytes && off >= kLogHeaderBytes) {
    // Bytes 4..7 of a frame header: the database size in pages after a commit, else zero.
    g->commit_pending = (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
    return SQLITE_OK;
  }
  if (g->commit_pending) {
    g->commit_pending = false;
    return g->flush();
  }
  return SQLITE_OK;
}

int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (int rc = of(f)->flush(); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xTruncate(real_of(f), size);
}

int x_sync(sqlite3_file* f, int flags) {
  if (int rc = of(f)->flush(); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xSync(real_of(f), flags);
}

int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
  if (int rc = of(f)->flush(); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xFileSize(real_of(f), size);
}

int x_lock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); }
int x_unlock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); }
int x_check_reserved(sqlite3_file* f, int* out) {
  return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}

int x_file_control(sqlite3_file* f, int op, void* arg) {
  if (int rc = of(f)->flush(); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}

int x_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int x_device_characteristics(sqlite3_file* f) {
  return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
}

int x_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return real_of(f)->pMethods->xShmMap(real_of(f), page, size, extend, out);
}

int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  GatherFile* g = of(f);
  if (g->partner) {
    if (int rc = g->partner->flush(); rc != SQLITE_OK) return rc;
  }
  return g->real->pMethods->xShmLock(g->real, offset, n, flags);
}

void x_shm_barrier(sqlite3_file* f) {
  GatherFile* g = of(f);
  // Frames are written before the log index that names them.
  if (g->partner) (void)g->partner->flush();
  g->real->pMethods->xShmBarrier(g->real);
}

int x_shm_unmap(sqlite3_file* f, int delete_flag) { return real_of(f)->pMethods->xShmUnmap(real_of(f), delete_flag); }

int x_fetch(sqlite3_file* f, sqlite3_int64 off, int amt, void** out) {
  return real_of(f)->pMethods->xFetch(real_of(f), off, amt, out);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) { return real_of(f)->pMethods->xUnfetch(real_of(f), off, p); }

sqlite3_io_methods make_methods(int version) {
  sqlite3_io_methods m{};
  m.iVersion = version;
  m.xClose = x_close;
  m.xRead = x_read;
  m.xWrite = x_write;
  m.xTruncate = x_truncate;
  m.xSync = x_sync;
  m.xFileSize = x_file_size;
  m.xLock = x_lock;
  m.xUnlock = x_unlock;
  m.xCheckReservedLock = x_check_reserved;
  m.xFileControl = x_file_control;
  m.xSectorSize = x_sector_size;
  m.xDeviceCharacteristics = x_device_characteristics;
  if (version >= 2) {
    m.xShmMap = x_shm_map;
    m.xShmLock = x_shm_lock;
    m.xShmBarrier = x_shm_barrier;
    m.xShmUnmap = x_shm_unmap;
  }
  if (version >= 3) {
    m.xFetch = x_fetch;
    m.xUnfetch = x_unfetch;
  }
  return m;
}

// One table per method version the default VFS hands out (unix files are version 3).
const sqlite3_io_methods* methods_for(int version) {
  static const sqlite3_io_methods v1 = make_methods(1), v2 = make_methods(2), v3 = make_methods(3);
  return version >= 3 ? &v3 : version == 2 ? &v2 : &v1;
}

int v_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* g = new (f) GatherFile();
  g->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + real_offset());
  std::memset(g->real, 0, static_cast<std::size_t>(g_root->szOsFile));
  int rc = g_root->xOpen(g_root, name, g->real, flags, out_flags);
  if (g->real->pMethods == nullptr) {
    g->~GatherFile();
    f->pMethods = nullptr;
    return rc == SQLITE_OK ? SQLITE_CANTOPEN : rc;
  }
  g->base.pMethods = methods_for(g->real->pMethods->iVersion);
  if (rc != SQLITE_OK) return rc;
  if (name && (flags & SQLITE_OPEN_MAIN_DB)) {
    std::lock_guard lock(g_registry_mu);
    g->db_name = name;
    registry()[name] = g;
  } else if (name && (flags & SQLITE_OPEN_WAL)) {
    g->wal = true;
    std::lock_guard lock(g_registry_mu);
    auto it = registry().find(sqlite3_filename_database(name));
    if (it != registry().end() && it->second->partner == nullptr) {
      g->partner = it->second;
      it->second->partner = g;
    }
  }
  return rc;
}

int v_delete(sqlite3_vfs*, const char* name, int sync_dir) { return g_root->xDelete(g_root, name, sync_dir); }
int v_access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_root->xAccess(g_root, name, flags, out); }
int v_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_root->xFullPathname(g_root, name, n, out);
}
void* v_dl_open(sqlite3_vfs*, const char* name) { return g_root->xDlOpen(g_root, name); }
void v_dl_error(sqlite3_vfs*, int n, char* out) { g_root->xDlError(g_root, n, out); }
void (*v_dl_sym(sqlite3_vfs*, void* h, const char* sym))(void) { return g_root->xDlSym(g_root, h, sym); }
void v_dl_close(sqlite3_vfs*, void* h) { g_root->xDlClose(g_root, h); }
int v_randomness(sqlite3_vfs*, int n, char* out) { return g_root->xRandomness(g_root, n, out); }
int v_sleep(sqlite3_vfs*, int us) { return g_root->xSleep(g_root, us); }
int v_current_time(sqlite3_vfs*, double* out) { return g_root->xCurrentTime(g_root, out); }
int v_get_last_error(sqlite3_vfs*, int n, char* out) { return g_root->xGetLastError(g_root, n, out); }
int v_current_time64(sqlite3_vfs*, sqlite3_int64* out) { return g_root->xCurrentTimeInt64(g_root, out); }

const char* register_vfs() {
  static sqlite3_vfs vfs{};
  sqlite3_initialize();
  g_root = sqlite3_vfs_find(nullptr);
  if (!g_root || g_root->iVersion < 2) return nullptr;
  vfs.iVersion = 2;
  vfs.szOsFile = static_cast<int>(real_offset()) + g_root->szOsFile;
  vfs.mxPathname = g_root->mxPathname;
  vfs.zName = "zentho-wal-gather";
  vfs.xOpen = v_open;
  vfs.xDelete = v_delete;
  vfs.xAccess = v_access;
  vfs.xFullPathname = v_full_pathname;
  vfs.xDlOpen = v_dl_open;
  vfs.xDlError = v_dl_error;
  vfs.xDlSym = v_dl_sym;
  vfs.xDlClose = v_dl_close;
  vfs.xRandomness = v_randomness;
  vfs.xSleep = v_sleep;
  vfs.xCurrentTime = v_current_time;
  vfs.xGetLastError = v_get_last_error;
  vfs.xCurrentTimeInt64 = v_current_time64;
  if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) return nullptr;
  return vfs.zName;
}

}  // namespace

const char* wal_gather_vfs_name() {
  static const char* name = register_vfs();
  return name;
}

std::uint64_t wal_gather_log_writes() { return g_log_writes.load(std::memory_order_relaxed); }

}  // namespace zentho::engine
