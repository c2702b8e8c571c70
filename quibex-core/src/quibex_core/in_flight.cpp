#include "quibex_core/in_flight.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "quibex_core/file_identity.hpp"

namespace quibex_core::in_flight {

namespace fs = std::filesystem;

namespace {

// The forms a path is compared in: as written (made absolute and normal), and as it resolves
// on disk now.
std::vector<fs::path> forms_of(const fs::path& p) {
    std::vector<fs::path> out;
    const fs::path normal = file_identity::lexically_normal_path(p);
    out.push_back(normal);
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(normal, ec);
    if (!ec && !resolved.empty()) {
        if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
        if (resolved != normal) out.push_back(std::move(resolved));
    }
    return out;
}

bool below_or_same(const fs::path& path, const fs::path& root) {
    auto ir = root.begin(), ip = path.begin();
    for (; ir != root.end(); ++ir, ++ip) {
        if (ir->empty()) continue;
        if (ip == path.end() || ip->native() != ir->native()) return false;
    }
    return true;
}

struct Registry {
    std::mutex m;
    // Each registered path in its forms, with the number of holds naming it.
    std::vector<std::pair<fs::path, std::size_t>> roots;
};

Registry& registry() {
    static Registry* r = new Registry;  // lives as long as any thread may ask
    return *r;
}

}  // namespace

struct Hold::Entry {
    std::vector<fs::path> forms;
    ~Entry() {
        Registry& r = registry();
        std::lock_guard l(r.m);
        for (const auto& f : forms) {
            auto it = std::find_if(r.roots.begin(), r.roots.end(), [&](const auto& e) { return e.first == f; });
            if (it != r.roots.end() && --it->second == 0) r.roots.erase(it);
        }
    }
};

Hold::Hold(std::vector<fs::path> paths) {
    for (const auto& p : paths) add(p);
}

void Hold::add(const fs::path& path) {
    if (path.empty()) return;
    if (!entry_) entry_ = std::make_shared<Entry>();
    std::vector<fs::path> forms = forms_of(path);
    Registry& r = registry();
    std::lock_guard l(r.m);
    for (auto& f : forms) {
        auto it = std::find_if(r.roots.begin(), r.roots.end(), [&](const auto& e) { return e.first == f; });
        if (it != r.roots.end()) ++it->second;
        else r.roots.emplace_back(f, 1);
        entry_->forms.push_back(std::move(f));
    }
}

bool is_in_flight(const fs::path& path) {
    if (path.empty()) return false;
    Registry& r = registry();
    {
        // Most of the time nothing is being written: no look at the disk then.
        std::lock_guard l(r.m);
        if (r.roots.empty()) return false;
    }
    // Looked at on disk without the registry's lock, so a slow disk holds up no writer.
    const std::vector<fs::path> forms = forms_of(path);
    std::lock_guard l(r.m);
    for (const auto& [root, count] : r.roots)
        for (const auto& f : forms)
            if (below_or_same(f, root)) return true;
    return false;
}

}  // namespace quibex_core::in_flight
