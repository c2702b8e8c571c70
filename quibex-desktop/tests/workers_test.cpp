// The command layer's services in the program: the open-file picker hook reaches the
// platform's picker with one named filter whose extensions match in any letter case.
#include "velko_quibex/app/workers.hpp"

#include <gtest/gtest.h>

namespace {

namespace app = velko_quibex::app;

TEST(CommandServices, OpenFilePickerHandsThePlatformOneFilterInAnyLetterCase) {
    const app::FilePick r = app::open_file_request("Audio", {"mp3", "wav", "m4a", ""});
    EXPECT_EQ(r.kind, app::FilePick::Kind::Open);
    EXPECT_EQ(r.title, "");
    EXPECT_EQ(r.filter_name, "Audio");
    EXPECT_EQ(r.filter_patterns, (std::vector<std::string>{"*.[mM][pP]3", "*.[wW][aA][vV]", "*.[mM]4[aA]", "*."}));

    velko_quibex::bridge::EventHub hub;
    std::optional<app::FilePick> seen;
    std::optional<std::string> answer = "/media/Take.WAV";
    auto services = app::make_command_services(hub, {}, [&](const app::FilePick& request) {
        seen = request;
        return answer;
    });
    ASSERT_TRUE(services.pick_open_file);
    EXPECT_EQ(services.pick_open_file("Audio", {"flac"}), answer);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->filter_name, "Audio");
    EXPECT_EQ(seen->filter_patterns, (std::vector<std::string>{"*.[fF][lL][aA][cC]"}));
    // Without a platform picker the command layer has none, and an import answers "cancelled".
    EXPECT_FALSE(app::make_command_services(hub).pick_open_file);
}

}  // namespace
