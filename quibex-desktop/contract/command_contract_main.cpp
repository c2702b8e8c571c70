// Writes the page's command contract (commands/contract.hpp) from the program's registry:
//   quibex-command-contract <module.ts> <table.json>
// Finding the arguments calls every command, so this runs on a show of its own: a scratch
// folder as its home and data folder, a null audio host, no pickers and no programs to start.
// A file is rewritten only when its text changed, so that what is built from it is not.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "quibex_core/audio_backend/null_host.hpp"
#include "quibex_core/database/app_database.hpp"
#include "quibex_core/state/app_state.hpp"
#include "velko_quibex/commands/commands.hpp"
#include "velko_quibex/commands/contract.hpp"
#include "velko_quibex/commands/program_commands.hpp"
#include "velko_quibex/commands/stems_commands.hpp"

namespace fs = std::filesystem;
namespace cmd = velko_quibex::commands;
namespace qs = quibex_core::state;

namespace {

constexpr const char* kNowhere = "http://127.0.0.1:1/manifest.json";

bool write_if_changed(const fs::path& path, const std::string& text) {
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream old;
        old << in.rdbuf();
        if (in && old.str() == text) return true;
    }
    fs::create_directories(path.parent_path());
    const fs::path tmp = path.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) return false;
    }
    std::error_code ec;
    fs::rename(tmp, path, ec);
    return !ec;
}

// HOME, the data folder and every place a command might look for the user's things point into
// the scratch folder; PATH holds nothing, so no command starts a program; the separation model's
// manifest is looked for on a loopback port nothing listens on, so nothing leaves the machine.
void enter_sandbox(const fs::path& root) {
    fs::create_directories(root / "home");
    fs::create_directories(root / "bin");
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("PATH", (root / "bin").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "home").c_str(), 1);
    ::setenv(cmd::kStemManifestEnv, kNowhere, 1);
    for (const char* name : {"PULSE_SERVER", "JACK_DEFAULT_SERVER", "DISPLAY", "WAYLAND_DISPLAY"}) ::unsetenv(name);
}

std::variant<std::vector<cmd::contract::CommandEntry>, std::string> describe_program(const fs::path& root) {
    auto opened = quibex_core::database::AppDatabase::open_with_recovery(root / "quibex.db");
    if (!opened.ok()) return "cannot open the scratch database: " + opened.error;
    auto db = std::move(*opened.db);
    (void)db.set_app_data_dir(root);
    auto project = db.create_project("Show");
    if (!project.ok()) return std::string("cannot create the scratch project");
    (void)db.set_active_project_id(project.value());
    quibex_core::button::SessionData session;
    session.buttons.resize(2);
    quibex_core::playlist::PlaylistData playlist;
    playlist.id = 1;
    playlist.name = "First";
    session.playlists.push_back(playlist);
    (void)db.save_project(project.value(), session);

    quibex_core::audio_backend::NullDeviceScript main;
    main.name = "Main";
    qs::StateServices services;
    services.host = std::make_shared<quibex_core::audio_backend::NullHost>(
        std::vector<quibex_core::audio_backend::NullDeviceScript>{main}, 0);
    services.clock = std::make_shared<qs::SystemClock>();
    services.runner = std::make_shared<qs::InlineActionRunner>();
    qs::StateHandle handle(qs::AppState::init(std::move(db), std::nullopt, std::move(services)));

    cmd::Registry registry;
    cmd::register_shell_commands(registry, {});
    cmd::register_alert_commands(registry, {});
    cmd::register_update_commands(registry, {});
    cmd::Services sv;
    sv.runner = std::make_shared<qs::InlineActionRunner>();
    cmd::register_commands(registry, handle, sv);
    auto described = cmd::contract::describe(registry);
    qs::wait_for_saves(handle);
    handle.lock()->session_finalized = true;
    return described;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: quibex-command-contract <module.ts> <table.json>\n", stderr);
        return 2;
    }
    const fs::path ts = fs::absolute(argv[1]), table = fs::absolute(argv[2]);
    char tmpl[] = "/tmp/quibex-contract-XXXXXX";
    if (!::mkdtemp(tmpl)) {
        std::perror("quibex-command-contract: scratch folder");
        return 1;
    }
    const fs::path root = tmpl;
    enter_sandbox(root);
    // The commands' own diagnostics go to a log beside the table, not into the build's output.
    const fs::path log = table.string() + ".log";
    std::fflush(stderr);
    const int saved = ::dup(2);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        ::dup2(fd, 2);
        ::close(fd);
    }
    auto described = describe_program(root);
    std::cerr.flush();
    std::fflush(stderr);
    if (saved >= 0) {
        ::dup2(saved, 2);
        ::close(saved);
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    if (auto* e = std::get_if<std::string>(&described)) {
        std::fprintf(stderr, "quibex-command-contract: %s (see %s)\n", e->c_str(), log.c_str());
        return 1;
    }
    const auto& commands = std::get<std::vector<cmd::contract::CommandEntry>>(described);
    if (!write_if_changed(ts, cmd::contract::typescript(commands)) ||
        !write_if_changed(table, cmd::contract::json(commands))) {
        std::fprintf(stderr, "quibex-command-contract: cannot write %s\n", ts.c_str());
        return 1;
    }
    return 0;
}
