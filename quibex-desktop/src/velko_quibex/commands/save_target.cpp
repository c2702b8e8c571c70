#include "velko_quibex/commands/save_target.hpp"

#include <set>
#include <system_error>

#include "quibex_core/file_identity.hpp"
#include "quibex_core/media_scan/media_scan.hpp"
#include "quibex_core/media_scan/references.hpp"
#include "velko_quibex/commands/info.hpp"

namespace velko_quibex::commands {

namespace fs = std::filesystem;
namespace fi = quibex_core::file_identity;
namespace ms = quibex_core::media_scan;

namespace {

// The program's own files of one folder, each looked at on disk.
void add_program_files(const fs::path& folder, const std::string& db_name, std::set<fi::FileIdentity>& out) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return;
        const std::string name = it->path().filename().native();
        if ((!db_name.empty() && name.starts_with(db_name)) || ms::is_program_file_name(name)) {
            const auto id = fi::identify(it->path());
            if (id.exists) out.insert(id);
        }
    }
}

}  // namespace

std::optional<std::string> save_target_refusal(const StateHandle& h, const std::string& target) {
    fs::path db_file, data_dir;
    std::optional<std::vector<std::string>> references;
    {
        auto g = h.lock();
        db_file = g->db.connection().filename();
        data_dir = g->data_dir;
        references = ms::reference_texts(*g);
    }
    const fs::path t = fi::lexically_normal_path(fs::path(target));
    const std::string shown = lossy_text(t);
    const std::string name = t.filename().native();
    const fs::path db_folder = db_file.empty() ? fs::path() : db_file.parent_path();
    const std::string db_name = db_file.filename().native();

    // A name of the program's own in one of its folders, whether or not the file is there now
    // (a "-wal" written while none exists is read by the database as its log).
    const fi::FileIdentity folder = fi::identify(t.parent_path());
    auto is_folder = [&folder](const fs::path& f) { return !f.empty() && fi::identify(f) == folder; };
    const bool in_db_folder = is_folder(db_folder), in_data_folder = is_folder(data_dir);
    if ((in_db_folder || in_data_folder) && !db_name.empty() && name.starts_with(db_name))
        return "Cannot save over the Quibex database or its companion files: " + shown;
    if ((in_db_folder || in_data_folder) && ms::is_program_file_name(name))
        return "Cannot save over a file Quibex keeps for itself: " + shown;

    // The same files under any other name (a link, a hard link).
    const fi::FileIdentity id = fi::identify(t);
    if (id.exists) {
        std::set<fi::FileIdentity> own;
        if (!db_folder.empty()) add_program_files(db_folder, db_name, own);
        if (!data_dir.empty()) add_program_files(data_dir, db_name, own);
        if (own.count(id)) return "Cannot save over a file Quibex keeps for itself: " + shown;
    }

    // Media the show uses, in any project, under any spelling.
    if (!references) return "Cannot save to " + shown + ": the projects' media references cannot be read";
    const auto used = ms::ReferencedFiles::identify(*references);
    if (used.refers_to(id, t)) return "Cannot save over media a slot, track or stem uses: " + shown;
    return std::nullopt;
}

}  // namespace velko_quibex::commands
