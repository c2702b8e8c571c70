#pragma once

// What the window memory test and bench share: a show of many short clips for a program to
// fire, and the program's memory as /proc tells it.

#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "audio_fixtures.hpp"
#include "quibex_core/database/app_database.hpp"

namespace show_memory {

// Writes into `home` the database of a show of `slots` slots, each with a clip of its own (2 s,
// stereo; ID:001 on); every tenth clip loops a half second twice, which plays from a decoded
// loop buffer. The error, empty when it was written.
// `dress`, when given, changes each slot after it is made (its colours, say).
inline std::string write_show(const std::filesystem::path& home, int slots,
                              const std::function<void(quibex_core::button::ButtonData&, int)>& dress = {}) {
    const std::filesystem::path folder = home / "Documents" / "Quibex";
    std::filesystem::create_directories(folder);
    quibex_core::button::SessionData show;
    const std::uint32_t rate = 22050;
    for (int i = 0; i < slots; ++i) {
        const std::filesystem::path clip = folder / ("clip" + std::to_string(i) + ".wav");
        audio_fixtures::write_wav_f32(clip.string(), 2, rate, audio_fixtures::sine(2 * rate, 2, rate, 220.0 + i, 0.2));
        quibex_core::button::ButtonData b;
        b.name = "Clip " + std::to_string(i + 1);
        b.file_path = clip.string();
        if (i % 10 == 0) {
            quibex_core::button::ClipPlaybackEditor ed;
            quibex_core::button::LoopBlock loop;
            loop.id = "L" + std::to_string(i);
            loop.start_secs = 0.5f;
            loop.end_secs = 1.0f;
            loop.loop_count = 2;
            ed.loop_blocks.push_back(loop);
            b.editor_metadata = ed;
        }
        if (dress) dress(b, i);
        show.buttons.push_back(b);
    }
    auto opened = quibex_core::database::AppDatabase::open_with_recovery(folder / "quibex.db");
    if (!opened.ok()) return opened.error;
    auto id = opened.db->create_project("Show");
    if (!id.ok() || !opened.db->set_active_project_id(id.value()).ok() || !opened.db->save_project(id.value(), show).ok())
        return "the show could not be stored";
    return {};
}

// A figure of a /proc file of the process ("RssAnon:", "VmLck:", "Threads:"), in KiB for the
// sizes; -1 when it cannot be read.
inline long proc_figure(pid_t pid, const char* file, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + name.size());
    return -1;
}

// How many descriptors the process has open; -1 when they cannot be listed.
inline long open_files(pid_t pid) {
    std::error_code ec;
    long n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return ec ? -1 : n;
}

// The process's resident memory that is locked: the resident pages of its locked mappings
// (VmFlags "lo"), in KiB. Neither VmLck (the size of the locked mappings: address space locked
// as touched that was never touched counts whole) nor smaps' "Locked:" (a proportional share,
// a fraction for a library other processes map too) says that.
inline long locked_resident(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::string line;
    long total = 0, rss = 0;
    while (std::getline(in, line)) {
        if (line.rfind("Rss:", 0) == 0) rss = std::atol(line.c_str() + 4);
        else if (line.rfind("VmFlags:", 0) == 0 && (line + " ").find(" lo ") != std::string::npos) total += rss;
    }
    return in.eof() ? total : -1;
}

}  // namespace show_memory
