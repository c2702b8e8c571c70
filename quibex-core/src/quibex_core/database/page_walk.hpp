#pragma once

// Reading table rows straight out of the bytes of a database file, page by page, without
// SQLite: what the recovery falls back on when the file's header, its schema or a table's
// b-tree is damaged, so that SQLite itself refuses the table (or the whole file) while most
// of the pages that hold rows are intact.
//
// Everything read here comes from a damaged file: every length, offset, count and page
// number is checked against the image before it is used, every chain of pages is bounded,
// and a page or a cell that does not read whole is left out rather than guessed at.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quibex_core::database::page_walk {

// One stored value of a record, as the file holds it.
struct Value {
    enum class Kind { Null, Integer, Real, Text, Blob };
    Kind kind = Kind::Null;
    std::int64_t integer = 0;
    double real = 0;
    std::string bytes;  // text (as stored, UTF-8 in this program's files) or blob
};

struct Row {
    std::int64_t rowid = 0;
    std::vector<Value> values;
};

// One entry of the file's schema table (type, name, table name, root page, statement).
struct SchemaEntry {
    std::string type;
    std::string name;
    std::string table;
    std::uint32_t root = 0;
    std::string sql;
};

// The pages of one b-tree as far as they can be reached from its root.
struct Tree {
    std::vector<std::uint32_t> leaves;  // leaf pages, in key order
    std::set<std::uint32_t> pages;      // every page of the tree that was read (interior and leaf)
    bool complete = true;               // false when a page of the tree could not be read
};

class FileImage {
public:
    // The file's bytes. The page size comes from the header when the header reads; otherwise
    // it is found from the pages themselves.
    explicit FileImage(std::string bytes);

    // Lays the committed frames of a write-ahead log over the pages (frames whose salts or
    // checksums do not match, and frames after the last commit, are left out). Returns the
    // number of pages replaced.
    std::size_t overlay_log(std::string_view log);

    bool readable() const { return page_size_ != 0; }
    bool header_intact() const { return header_intact_; }
    std::size_t page_size() const { return page_size_; }
    std::uint32_t page_count() const;
    // PRAGMA user_version as the header holds it; nothing when the header does not read.
    std::optional<std::int32_t> user_version() const;

    // The rows of a table leaf page; nothing when the page is not one or does not read. A cell
    // that does not read (or whose overflow chain does not) is left out on its own.
    std::optional<std::vector<Row>> leaf_rows(std::uint32_t page) const;
    // How many cells a b-tree page holds (rows on a table leaf), read or not; nothing when the
    // page is not one.
    std::optional<std::size_t> cell_count(std::uint32_t page) const;
    // The keys of an index page (leaf or interior); nothing when the page is not one.
    std::optional<std::vector<std::vector<Value>>> index_keys(std::uint32_t page) const;
    // The pages of a table or index b-tree from its root.
    Tree tree(std::uint32_t root) const;
    // The schema's entries that can be read (the schema's own b-tree is rooted at page 1);
    // `complete` tells whether every page of it was read.
    std::vector<SchemaEntry> schema(bool& complete) const;
    // The pages on the free list, as far as the list can be followed from the header.
    std::set<std::uint32_t> free_pages() const;
    // Every page whose first bytes make it a table leaf page.
    std::vector<std::uint32_t> table_leaf_pages() const;
    // Every page that reads as an interior page of a table b-tree, with the children it names.
    std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> table_interior_pages() const;

private:
    std::string_view page(std::uint32_t number) const;
    std::size_t header_offset(std::uint32_t number) const { return number == 1 ? 100 : 0; }
    std::optional<std::string> payload(std::string_view page, std::size_t at, std::uint64_t size, std::size_t max_local,
                                       std::size_t& end) const;
    std::size_t guess_page_size() const;

    std::string bytes_;
    std::size_t page_size_ = 0;
    std::size_t usable_ = 0;
    bool header_intact_ = false;
};

// A record's values from its bytes; nothing when they do not form one record exactly.
std::optional<std::vector<Value>> decode_record(std::string_view record);

// The column names of a CREATE TABLE statement in the order the table stores them; nothing
// when the text is not one this reader understands.
std::optional<std::vector<std::string>> create_table_columns(std::string_view sql);

}  // namespace quibex_core::database::page_walk
