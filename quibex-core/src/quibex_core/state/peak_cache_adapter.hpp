#pragma once

// The show state's hold on the waveform peak cache: a database connection of its own on the
// cache file. The waveform subsystem owns the cache's contents; until its type lands, the
// state keeps the open connection and the path here.

#include <string>

#include "quibex_core/database/sqlite.hpp"

namespace quibex_core::state {

class PeakCacheDb {
public:
    // Opens (creating when missing) the cache at `path`; ":memory:" opens one in memory.
    // Throws sqlite::Error when the file cannot be opened.
    static PeakCacheDb open(const std::string& path);

    const std::string& path() const { return path_; }
    bool in_memory() const { return path_ == ":memory:"; }
    database::sqlite::Connection& connection() { return conn_; }

private:
    PeakCacheDb(std::string path, database::sqlite::Connection conn) : path_(std::move(path)), conn_(std::move(conn)) {}
    std::string path_;
    database::sqlite::Connection conn_;
};

// The cache file name for a project: the name trimmed, control characters and
// " * / : < > ? \ | replaced by "_", trailing dots and spaces removed, "project" when nothing
// is left, then ".pek".
std::string peak_cache_file_name(const std::string& project_name);

}  // namespace quibex_core::state
