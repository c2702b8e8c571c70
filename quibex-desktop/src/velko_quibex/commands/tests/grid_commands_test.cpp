// The clip grid's slot-list edits through the registry: the drop's swap and whole-record copy,
// adding empty slots, and the guards that keep reserved slots and page-turn keys safe.
#include <gtest/gtest.h>

#include "command_fixture.hpp"

namespace commandtest {
namespace {

class GridCommands : public CommandFixture {
protected:
    // Slots: 0 "Clip 1" and 1 "Clip 2" with audio, 2 empty, 3 a stop-all action on output B;
    // a loaded project holds at least 100 slots, the rest empty.
    void SetUp() override {
        auto session = project_with({clip("a.wav", 0.25f, 2.0), clip("b.wav", 0.5f, 2.0)});
        session.buttons.emplace_back();
        qb::ButtonData stop;
        stop.name = "Stop All";
        stop.button_function = qb::ButtonFunction::StopAll;
        stop.output_letter = 1;
        stop.output_number = 1;
        session.buttons.push_back(stop);
        for (int i = 0; i < 16; ++i) session.buttons.emplace_back();
        launch(session);
    }
    std::string name(std::size_t slot) { return lock()->buttons[slot].name; }
    // The project as stored in the database, read back.
    qb::SessionData stored() {
        auto g = lock();
        auto loaded = g->db.load_project(g->project_id);
        EXPECT_TRUE(loaded);
        return loaded ? *loaded : qb::SessionData{};
    }
};

TEST_F(GridCommands, SwapExchangesWholeSlotsSavesAndMovesPlayingInstances) {
    ok("play_or_stop_nonblocking_with_source", R"({"slot":0})");
    ASSERT_EQ(playing(0), 1u);

    EXPECT_EQ(ok("swap_buttons", R"({"from":0,"to":2})"), Value(true));
    EXPECT_EQ(name(2), "Clip 1");
    EXPECT_EQ(name(0), "");
    EXPECT_FALSE(lock()->buttons[0].file_path);
    EXPECT_EQ(playing(2), 1u);  // the playing clip follows its slot
    EXPECT_EQ(playing(0), 0u);
    EXPECT_EQ(stored().buttons[2].name, "Clip 1");

    EXPECT_EQ(ok("swap_buttons", R"({"from":1,"to":2})"), Value(true));
    EXPECT_EQ(name(1), "Clip 1");
    EXPECT_EQ(name(2), "Clip 2");
    EXPECT_EQ(playing(1), 1u);
}

TEST_F(GridCommands, SwapChangesNothingOnBadPairs) {
    struct Case {
        const char* what;
        const char* args;
    };
    for (const Case& c : {Case{"same slot", R"({"from":1,"to":1})"}, Case{"source past the end", R"({"from":100,"to":1})"},
                          Case{"target past the end", R"({"from":1,"to":250})"}}) {
        EXPECT_EQ(ok("swap_buttons", c.args), Value(false)) << c.what;
        EXPECT_EQ(name(0), "Clip 1") << c.what;
        EXPECT_EQ(name(1), "Clip 2") << c.what;
    }
    EXPECT_EQ(err("swap_buttons", R"({"from":1})"), "Missing argument: to");
}

TEST_F(GridCommands, SwapRefusesReservedSlotsWithOneLine) {
    {
        auto g = lock();
        qs::ConversionJob job;
        job.slot = 2;
        g->conversion_queue.pending.push_back(job);
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(ok("swap_buttons", R"({"from":0,"to":2})"), Value(false));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[quibex] Refused to swap reserved slot(s)\n"), std::string::npos);
    EXPECT_EQ(name(0), "Clip 1");

    lock()->conversion_queue.pending.clear();
    lock()->conversion_queue.active = qs::ConversionJob{};
    lock()->conversion_queue.active->slot = 0;
    EXPECT_EQ(ok("swap_buttons", R"({"from":0,"to":2})"), Value(false));
    EXPECT_EQ(name(0), "Clip 1");
}

TEST_F(GridCommands, PlaylistNeverLandsOnAPageTurnKey) {
    // Desktop pages hold 18 slots; slot 17 is the last key of the first page. A drag that would
    // put the playlist there, by either end or as a copy, is refused with the words the context
    // menu's refusal uses.
    lock()->buttons[0].playlist_id = 7;
    for (const char* args : {R"({"from":0,"to":17})", R"({"from":17,"to":0})"})
        EXPECT_EQ(err("swap_buttons", args), "Playlists cannot be placed on Stream Deck page-turn buttons") << args;
    EXPECT_EQ(err("copy_button_to_slot", R"({"from":0,"to":17})"), "Playlists cannot be placed on Stream Deck page-turn buttons");
    EXPECT_EQ(lock()->buttons[0].playlist_id, 7u);
    EXPECT_FALSE(lock()->buttons[17].playlist_id);
    // A slot without a playlist may go there.
    EXPECT_EQ(ok("swap_buttons", R"({"from":1,"to":17})"), Value(true));
    EXPECT_EQ(name(17), "Clip 2");
}

TEST_F(GridCommands, CopyKeepsTheActionAndSettlesTheOutputNumber) {
    ok("copy_button_to_slot", R"({"from":3,"to":2})");
    auto g = lock();
    EXPECT_EQ(g->buttons[2].button_function, qb::ButtonFunction::StopAll);
    EXPECT_EQ(g->buttons[2].name, "Stop All");
    EXPECT_EQ(g->buttons[2].output_letter, 1u);
    EXPECT_EQ(g->buttons[2].output_number, 2u);  // number 1 belongs to the source on output B
    EXPECT_EQ(g->buttons[3].output_number, 1u);
}

// The engine counts a slot in a gang by its gang id; a copied member is one, so its gang's list
// names it, and a gang that listed the slot the copy replaced names it no more.
TEST_F(GridCommands, ACopiedGangMemberIsListedInItsGangAndOnlyThere) {
    using Members = std::vector<qb::GangMember>;
    {
        auto g = lock();
        qb::GangData one;
        one.id = "GNG:001";
        one.name = "One";
        one.members = {{0, 0}};
        qb::GangData two;
        two.id = "GNG:002";
        two.name = "Two";
        two.members = {{2, 0}, {5, 0}};
        g->gangs = {one, two};
        g->buttons[0].gang_id = "GNG:001";
        g->buttons[2].gang_id = "GNG:002";
        g->buttons[5].gang_id = "GNG:002";
    }
    auto members = [&](std::size_t gang) { return lock()->gangs[gang].members; };

    ok("copy_button_to_slot", R"({"from":0,"to":2})");
    EXPECT_EQ(members(0), (Members{{0, 0}, {2, 0}}));
    EXPECT_EQ(members(1), (Members{{5, 0}}));

    // A paste of the whole record does the same; a clip-only paste carries no gang.
    const qb::ButtonData record = lock()->buttons[0].to_data();
    ASSERT_TRUE(std::holds_alternative<cmd::ButtonInfo>(cmd::paste_button_data(handle, 5, record, false, std::nullopt)));
    EXPECT_EQ(members(0), (Members{{0, 0}, {2, 0}, {5, 0}}));
    EXPECT_TRUE(members(1).empty());
    ASSERT_TRUE(std::holds_alternative<cmd::ButtonInfo>(cmd::paste_button_data(handle, 2, record, true, std::nullopt)));
    EXPECT_FALSE(lock()->buttons[2].gang_id);
    EXPECT_EQ(members(0), (Members{{0, 0}, {5, 0}}));
    EXPECT_EQ(stored().gangs[0].members, (Members{{0, 0}, {5, 0}}));
}

TEST_F(GridCommands, CopyRefusesWhatItCannotTake) {
    EXPECT_EQ(err("copy_button_to_slot", R"({"from":0,"to":100})"), "button index out of range");
    EXPECT_EQ(err("copy_button_to_slot", R"({"from":100,"to":0})"), "button index out of range");
    lock()->conversion_queue.pending.push_back(qs::ConversionJob{});
    lock()->conversion_queue.pending.back().slot = 2;
    EXPECT_EQ(err("copy_button_to_slot", R"({"from":0,"to":2})"), "destination slot is reserved");
    EXPECT_FALSE(lock()->buttons[2].file_path);
}

TEST_F(GridCommands, AddingSlotsAppendsFiftyEmptyOnesAndGrowsThePages) {
    const auto before = ok("get_session_info");
    ASSERT_EQ(before.find("total_clips")->as_u64(), 100u);
    ASSERT_EQ(before.find("total_pages")->as_u64(), 6u);  // 18 slots a page
    ok("add_empty_slots");
    const auto after = ok("get_session_info");
    EXPECT_EQ(after.find("total_clips")->as_u64(), 150u);
    EXPECT_EQ(after.find("total_pages")->as_u64(), 9u);
    EXPECT_EQ(after.find("current_page")->as_u64(), 0u);
    EXPECT_EQ(name(0), "Clip 1");
    EXPECT_FALSE(lock()->buttons[149].file_path);
    EXPECT_EQ(lock()->buttons[149].button_function, qb::ButtonFunction::Clip);
}

TEST_F(GridCommands, PreviewTogglesOnItsSlotAndMovesBetweenSlots) {
    auto previewing = [this] {
        std::vector<std::uint64_t> out;
        const Value page = ok("get_buttons");
        for (const auto& b : page.as_array())
            if (b.find("is_previewing")->as_bool()) out.push_back(*b.find("index")->as_u64());
        return out;
    };
    ok("clip_preview", R"({"slot":0})");
    EXPECT_EQ(previewing(), std::vector<std::uint64_t>{0});
    EXPECT_EQ(playing(0), 0u);  // a preview is no playing instance
    ok("clip_preview", R"({"slot":1})");
    EXPECT_EQ(previewing(), std::vector<std::uint64_t>{1});
    ok("clip_preview", R"({"slot":1})");  // the second start on the same slot ends it
    EXPECT_EQ(previewing(), std::vector<std::uint64_t>{});
    EXPECT_FALSE(lock()->slot_preview);
    // Slots without audio, action slots and indices past the end preview nothing.
    for (const char* args : {R"({"slot":2})", R"({"slot":3})", R"({"slot":100})"}) {
        ok("clip_preview", args);
        EXPECT_EQ(previewing(), std::vector<std::uint64_t>{}) << args;
    }
}

}  // namespace
}  // namespace commandtest
