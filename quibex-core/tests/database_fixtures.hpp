#pragma once

// Helpers shared by the database tests: a scratch folder per test, raw SQLite access to
// build files of older schema versions, and small queries for row-by-row checks.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quibex_core/database/app_database.hpp"

namespace quibex_core::global_settings {
inline void PrintTo(const GlobalSettings& s, std::ostream* os) { *os << quibex_core::json::to_json(s); }
}  // namespace quibex_core::global_settings

namespace dbtest {

namespace fs = std::filesystem;
using quibex_core::database::AppDatabase;

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "quibex-db-XXXXXX").string();
        path_ = fs::path(::mkdtemp(tmpl.data()));
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

// Runs SQL on a file with a plain connection (no pragmas, no schema work).
inline void raw_exec(const fs::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << msg << "\n" << sql;
}

// One row as texts (NULL as "NULL"), from the first row of a query on an open database.
inline std::vector<std::string> row(AppDatabase& db, const std::string& sql) {
    auto q = db.connection().prepare(sql);
    std::vector<std::string> out;
    if (!q.step()) return out;
    for (int i = 0; i < q.column_count(); ++i) {
        const unsigned char* t = sqlite3_column_text(q.handle(), i);
        out.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    return out;
}

// Every row, each row's columns joined with "|".
inline std::vector<std::string> rows(AppDatabase& db, const std::string& sql) {
    auto q = db.connection().prepare(sql);
    std::vector<std::string> out;
    while (q.step()) {
        std::string line;
        for (int i = 0; i < q.column_count(); ++i) {
            const unsigned char* t = sqlite3_column_text(q.handle(), i);
            if (i) line += "|";
            line += t ? reinterpret_cast<const char*>(t) : "NULL";
        }
        out.push_back(line);
    }
    return out;
}

inline std::string scalar(AppDatabase& db, const std::string& sql) {
    auto r = row(db, sql);
    return r.empty() ? "<no row>" : r[0];
}

inline AppDatabase open_ok(const fs::path& file) {
    auto r = AppDatabase::open_with_recovery(file);
    if (!r.ok()) throw std::runtime_error("open failed: " + r.error);
    EXPECT_FALSE(r.recovery_notice.has_value()) << *r.recovery_notice;
    return std::move(*r.db);
}

inline std::string file_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_bytes(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

}  // namespace dbtest
