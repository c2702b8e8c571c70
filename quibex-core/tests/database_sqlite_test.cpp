#include <gtest/gtest.h>

#include <sqlite3.h>

#include <optional>
#include <string>

#include "quibex_core/database/sqlite.hpp"

using namespace quibex_core::database::sqlite;

namespace {

Connection memory_db() {
    Connection c = Connection::open(":memory:", default_open_flags(), 5000);
    c.execute_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, v REAL, n INTEGER);");
    return c;
}

TEST(Sqlite, CachedStatementsAreReusedAndComeBackClean) {
    Connection c = memory_db();
    sqlite3_stmt* first = nullptr;
    {
        Statement s = c.prepare_cached("INSERT INTO t (name, v, n) VALUES (?1, ?2, ?3)");
        first = s.handle();
        s.bind(1, "a").bind(2, 0.5).bind(3, std::optional<int>{});
        s.run();
    }
    {
        Statement s = c.prepare_cached("INSERT INTO t (name, v, n) VALUES (?1, ?2, ?3)");
        EXPECT_EQ(s.handle(), first);
        // Bindings were cleared when it went back: an unbound name is NULL and fails.
        EXPECT_THROW(s.run(), Error);
    }
    // Two users of the same text at once get two statements.
    Statement a = c.prepare_cached("SELECT name FROM t");
    Statement b = c.prepare_cached("SELECT name FROM t");
    EXPECT_NE(a.handle(), b.handle());
}

TEST(Sqlite, TypedReadsRefuseOtherStorageClassesAndBadUtf8) {
    Connection c = memory_db();
    c.execute_batch("INSERT INTO t (name, v, n) VALUES ('x', 2, 7);");
    c.execute_batch("INSERT INTO t (name, v, n) VALUES (CAST(X'C328' AS TEXT), 1.5, NULL);");
    Statement s = c.prepare("SELECT * FROM t ORDER BY id");
    ASSERT_TRUE(s.step());
    int name = *s.column_index("name"), v = *s.column_index("v"), n = *s.column_index("n");
    EXPECT_FALSE(s.column_index("missing").has_value());
    EXPECT_EQ(s.get_text(name), "x");
    EXPECT_EQ(s.get_f64(v), 2.0);  // an INTEGER reads as a real
    EXPECT_EQ(s.get_i64(n), 7);
    EXPECT_FALSE(s.get_text(n).has_value());  // an integer is not text
    ASSERT_TRUE(s.step());
    EXPECT_FALSE(s.get_text(name).has_value());  // invalid UTF-8
    EXPECT_FALSE(s.get_i64(v).has_value());      // a REAL is not an integer
    EXPECT_FALSE(s.get_i64(n).has_value());      // NULL
    EXPECT_FALSE(s.get_i64(99).has_value());     // no such column
    EXPECT_FALSE(s.step());
}

TEST(Sqlite, ColumnsAreFoundByNameTheFirstOfANameWinning) {
    Connection c = memory_db();
    Statement s = c.prepare("SELECT 1 AS b, 2 AS a, 3 AS b, 4 AS ab, 5 AS \"\", 6 AS a");
    ASSERT_TRUE(s.step());
    struct Case {
        const char* name;
        std::optional<int> index;
    };
    const Case cases[] = {{"a", 1}, {"b", 0}, {"ab", 3}, {"", 4}, {"A", std::nullopt}, {"abc", std::nullopt}};
    for (const auto& k : cases) EXPECT_EQ(s.column_index(k.name), k.index) << k.name;
    // The names stay with the statement when it moves, and are found again after a reset.
    Statement moved = std::move(s);
    EXPECT_EQ(moved.column_index("ab"), 3);
    moved.reset();
    ASSERT_TRUE(moved.step());
    EXPECT_EQ(moved.column_index("a"), 1);
}

// A cached statement keeps its column names between runs; a table changed since makes SQLite
// prepare the statement again at its step, and the names are then found anew.
TEST(Sqlite, ACachedStatementFindsTheColumnsOfATableChangedSince) {
    Connection c = memory_db();
    c.execute_batch("INSERT INTO t (name, v, n) VALUES ('x', 2, 7);");
    auto read = [&](const char* column) {
        Statement s = c.prepare_cached("SELECT * FROM t");
        EXPECT_TRUE(s.step());
        const auto i = s.column_index(column);
        return i ? s.get_text(*i) : std::nullopt;
    };
    EXPECT_EQ(read("name"), "x");
    EXPECT_EQ(read("label"), std::nullopt);
    c.execute_batch("ALTER TABLE t ADD COLUMN label TEXT DEFAULT 'new';");
    EXPECT_EQ(read("label"), "new");
    c.execute_batch("ALTER TABLE t RENAME COLUMN name TO title;");
    EXPECT_EQ(read("name"), std::nullopt);
    EXPECT_EQ(read("title"), "x");
}

TEST(Sqlite, ErrorsCarryExtendedCodes) {
    Connection c = memory_db();
    c.execute_batch("INSERT INTO t (name) VALUES ('x');");
    try {
        c.execute("INSERT INTO t (name) VALUES ('x')");
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), SQLITE_CONSTRAINT_UNIQUE);
        EXPECT_EQ(e.primary_code(), SQLITE_CONSTRAINT);
    }
    EXPECT_THROW(c.prepare("SELECT nope FROM t"), Error);
    EXPECT_THROW(c.execute_batch("SELECT 1; BOGUS;"), Error);
}

TEST(Sqlite, GuardRollsBackUnlessCommitted) {
    Connection c = memory_db();
    {
        c.execute("BEGIN IMMEDIATE");
        TxGuard g(c);
        c.execute("INSERT INTO t (name) VALUES ('gone')");
    }
    {
        c.execute("BEGIN IMMEDIATE");
        TxGuard g(c);
        c.execute("INSERT INTO t (name) VALUES ('kept')");
        c.execute("COMMIT");
    }
    EXPECT_TRUE(c.autocommit());
    Statement s = c.prepare("SELECT group_concat(name) FROM t");
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.get_text(0), "kept");
}

TEST(Sqlite, StatementOutlivingItsConnectionIsSafe) {
    Statement s;
    {
        Connection c = memory_db();
        s = c.prepare_cached("SELECT 1");
    }
    EXPECT_TRUE(s.valid());
    s = Statement();  // finalised after the close without touching freed memory
}

}  // namespace
