#pragma once
// A SQLite VFS over the default one that gathers what a transaction appends to its
// write-ahead log and writes it in a few large pieces instead of two writes per page.

#include <cstdint>

namespace zentho::engine {

// The name to pass to sqlite3_open_v2; registers the VFS on first use (not as the default).
// Nothing when it could not be registered (the caller then opens with the default VFS).
const char* wal_gather_vfs_name();

// Tests: writes that reached the files of the log under the gathering VFS since the start.
std::uint64_t wal_gather_log_writes();

}  // namespace zentho::engine
