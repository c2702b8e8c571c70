// A file that cannot play is refused when it is loaded into a slot, with its name and the
// reason, and the slot keeps what it had.
#include <gtest/gtest.h>

#include <fstream>

#include "audio_fixtures.hpp"
#include "command_fixture.hpp"
#include "velko_quibex/commands/import_commands.hpp"

namespace {

using namespace commandtest;
namespace fs = std::filesystem;

void write_bytes(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

void put(std::string& s, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A RIFF WAVE file with a format chunk of the given format tag and `data` as its data chunk.
std::string wave(std::uint16_t format_tag, const std::string& data) {
    std::string fmt;
    put(fmt, format_tag, 2);
    put(fmt, 1, 2);          // channels
    put(fmt, 8000, 4);       // rate
    put(fmt, 16000, 4);      // bytes per second
    put(fmt, 2, 2);          // block align
    put(fmt, 16, 2);         // bits
    std::string body = "WAVEfmt ";
    put(body, static_cast<std::uint32_t>(fmt.size()), 4);
    body += fmt + "data";
    put(body, static_cast<std::uint32_t>(data.size()), 4);
    body += data;
    std::string out = "RIFF";
    put(out, static_cast<std::uint32_t>(body.size()), 4);
    return out + body;
}

class LoadProbe : public CommandFixture {
protected:
    void SetUp() override { launch(project_with({clip("kept.wav", 0.5f, 0.1)})); }

    std::string load(std::size_t slot, const fs::path& p) {
        return err("load_path_into_button", R"({"slot":)" + std::to_string(slot) + R"(,"path":)" +
                                                 Value(p.string()).dump() + "}");
    }
    std::string slot_path(std::size_t slot) {
        auto g = lock();
        return g->buttons[slot].file_path ? g->buttons[slot].file_path->string() : "";
    }
};

TEST_F(LoadProbe, FilesThatCannotPlayAreRefusedWithTheirReason) {
    const std::string kept = slot_path(0);
    const fs::path text = dir / "notes.wav";
    write_bytes(text, "These are my notes, not a sound.\n");
    const fs::path empty = dir / "empty.wav";
    write_bytes(empty, "");
    const fs::path silent = dir / "header only.wav";
    write_bytes(silent, wave(1, ""));
    const fs::path odd = dir / "odd codec.wav";
    write_bytes(odd, wave(0x7777, std::string(4000, '\x11')));
    const struct {
        fs::path file;
        std::string reason;
    } cases[] = {
        {text, "not an audio file"},
        {empty, "not an audio file (the file is empty)"},
        {silent, "no audio in the file"},
        {odd, "unsupported codec (format tag 0x7777)"},
        {dir / "folder.wav", "not a regular file"},
    };
    fs::create_directories(dir / "folder.wav");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.string());
        EXPECT_EQ(load(0, c.file), "Cannot load " + c.file.string() + ": " + c.reason);
        EXPECT_EQ(slot_path(0), kept);
    }

    // Every road into a slot asks first: the import, the answers to its questions, the queue.
    lock()->settings.import_copy_to_library = quibex_core::global_settings::ImportCopyMode::Never;
    const std::string slot_arg = R"({"slot":1,"path":)" + Value(text.string()).dump();
    const std::string refused = "Cannot load " + text.string() + ": not an audio file";
    EXPECT_EQ(err("import_audio_file", slot_arg + "}"), refused);
    EXPECT_EQ(err("import_audio_file_with_library_choice", slot_arg + R"(,"copy":true})"), refused);
    EXPECT_EQ(err("import_audio_file_with_action", slot_arg + R"(,"action":"leave_as_native"})"), refused);
    EXPECT_EQ(err("load_with_library_pref", slot_arg + "}"), refused);
    const fs::path fake_mp3 = dir / "talk.mp3";
    write_bytes(fake_mp3, std::string(3000, 'j'));
    EXPECT_EQ(err("import_audio_file_with_action",
                  R"({"slot":1,"path":)" + Value(fake_mp3.string()).dump() + R"(,"action":"always_convert"})"),
              "Cannot load " + fake_mp3.string() + ": not an audio file");
    EXPECT_EQ(slot_path(1), "");
    EXPECT_TRUE(lock()->conversion_queue.pending.empty());

    // A real clip still loads.
    const std::string good = clip("good.wav", 0.25f, 0.1);
    ok("load_path_into_button", R"({"slot":1,"path":)" + Value(good).dump() + "}");
    EXPECT_EQ(slot_path(1), good);
}

}  // namespace
