// Feeds arbitrary bytes to the reader of damaged database files as a file image (and its second
// half as a write-ahead log): nothing it reads may crash, hang or leak, whatever the lengths,
// offsets, page numbers and chains in it claim.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quibex_core/database/page_walk.hpp"

namespace pw = quibex_core::database::page_walk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)pw::decode_record(bytes);
    (void)pw::create_table_columns(bytes);
    for (int with_log = 0; with_log < 2; ++with_log) {
        pw::FileImage image(std::string(with_log ? bytes.substr(0, size / 2) : bytes));
        if (with_log) image.overlay_log(bytes.substr(size / 2));
        bool complete = false;
        for (const auto& e : image.schema(complete)) (void)image.tree(e.root);
        (void)image.free_pages();
        (void)image.table_interior_pages();
        (void)image.user_version();
        for (std::uint32_t p = 1; p <= image.page_count(); ++p) {
            (void)image.leaf_rows(p);
            (void)image.cell_count(p);
            (void)image.index_keys(p);
            (void)image.tree(p);
        }
    }
    return 0;
}
