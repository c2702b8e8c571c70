// The HTTP JSON API on a loopback port against a live show: exact bodies, the one
// cross-origin header, and the refusals that keep a hostile web page out.

#include <httplib.h>

#include <future>
#include <thread>

#include "remote_fixture.hpp"
#include "velko_quibex/commands/info.hpp"
#include "velko_quibex/open_control_api.hpp"

namespace {

using namespace remotetest;
namespace api = velko_quibex::open_control_api;

struct Reply {
    int status = 0;
    std::string body;
    std::string content_type;
};

class WebApi : public RemoteShow {
protected:
    void SetUp() override {
        // 40 slots: three pages of the 18-slot desktop layout.
        std::vector<std::string> paths;
        const std::string a = clip("a.wav", 0.1f, 1.0);
        for (int i = 0; i < 40; ++i) paths.push_back(a);
        qb::SessionData session = project_with(paths);
        qb::GangData beds;
        beds.id = "GNG:001";
        beds.name = "Big Beds";
        qb::GangData odd;
        odd.id = "not a gang ref";
        odd.name = "Odd";
        session.gangs = {beds, odd};
        start_show(session);

        running = std::make_shared<std::atomic<bool>>(true);
        std::promise<std::uint16_t> bound;
        auto got = bound.get_future();
        thread = std::thread([this, &bound] {
            api::run_web_api_server("127.0.0.1:0", "0.0.0.0:9000", handle, running,
                                    [&bound](std::uint16_t p) { bound.set_value(p); });
        });
        ASSERT_EQ(got.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        port = got.get();
    }

    void TearDown() override {
        running->store(false);
        if (thread.joinable()) thread.join();
    }

    // Sends one request; every answer must carry the any-origin header exactly once.
    Reply send(const std::string& method, const std::string& target, httplib::Headers headers = {},
               const std::string& body = {}) {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(5, 0);
        httplib::Request req;
        req.method = method;
        req.path = target;
        req.headers = std::move(headers);
        req.body = body;
        if (!body.empty()) req.set_header("Content-Type", "text/plain");
        auto res = client.send(req);
        if (!res) {
            ADD_FAILURE() << method << " " << target << ": no answer";
            return {};
        }
        EXPECT_EQ(res->get_header_value_count("Access-Control-Allow-Origin"), 1u) << target;
        EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*") << target;
        return {res->status, res->body, res->get_header_value("Content-Type")};
    }

    std::shared_ptr<std::atomic<bool>> running;
    std::thread thread;
    std::uint16_t port = 0;
};

bool is_page(const Reply& r) {
    return r.status == 200 && r.content_type == "text/html" && r.body.find("<title>Velko | Quibex - Web Controller</title>") != std::string::npos;
}

TEST_F(WebApi, ServiceDescriptionIsExact) {
    for (const char* path : {"/api/v1/web-api", "/api/v1/open-control"}) {
        SCOPED_TRACE(path);
        const Reply r = send("GET", path);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.content_type, "application/json");
        const std::string head =
            R"({"base_url":"http://127.0.0.1:0","current_project":{"id":1,"name":"Show","ref":"PRJ:001"},)"
            R"("event_refs":[{"description":"Stops all currently playing clips","name":"stop_all","ref":"EVN:000"},)"
            R"({"description":"Stops all currently playing clips in gang Big Beds","name":"stop_gang_big_beds","ref":"EVN:001"}],)"
            R"("ok":true,"osc":{"active_project":{"id":1,"name":"Show","ref":"PRJ:001"},"addresses":{)";
        EXPECT_EQ(r.body.substr(0, head.size()), head);
        const std::string tail =
            R"("bind":"0.0.0.0:9000","enabled":true,)"
            R"("examples":{"clip":"/quibex/id/001 -> ID:001","event_stop_all":"/quibex/evn/000 -> EVN:000",)"
            R"("event_stop_gang":"/quibex/evn/001 stops playback of gang GNG:001","gang":"/quibex/gng/001 -> GNG:001",)"
            R"("project":"/quibex/prj/001 -> PRJ:001"},"transport":"udp"},)"
            R"x("routes":["GET /api/v1/web-api","GET /api/v1/open-control (compat)","GET /api/v1/session",)x"
            R"("GET /api/v1/projects","GET /api/v1/buttons","GET /api/v1/carts","POST /api/v1/trigger/{ref}",)"
            R"("POST /api/v1/projects/{ref}/activate","POST /api/v1/events/{ref}","POST /api/v1/page/{page}"],)"
            R"("service":"quibex-web-api","version":"0.7.6"})";
        ASSERT_GE(r.body.size(), tail.size());
        EXPECT_EQ(r.body.substr(r.body.size() - tail.size()), tail);
    }
}

TEST_F(WebApi, ReadRoutesWrapTheRecordsWithSortedKeys) {
    const Reply session = send("GET", "/api/v1/session?poll=1");
    EXPECT_EQ(session.body.rfind(R"({"ok":true,"osc":{"active_project":)", 0), 0u) << session.body.substr(0, 80);
    EXPECT_NE(session.body.find(R"(,"session":{"active_custom_layout":)"), std::string::npos);

    const Reply buttons = send("GET", "/api/v1/buttons");
    EXPECT_EQ(buttons.body.rfind(R"({"buttons":[{)", 0), 0u);
    EXPECT_EQ(buttons.body.substr(buttons.body.size() - 13), R"(}],"ok":true})");

    const Reply carts = send("GET", "/api/v1/carts");
    EXPECT_EQ(carts.body.rfind(R"({"carts":[{"button_index":null,"button_name":"","color":[38,38,58],)", 0), 0u)
        << carts.body.substr(0, 120);

    const Reply projects = send("GET", "/api/v1/projects");
    EXPECT_EQ(projects.body,
              R"({"ok":true,"projects":[{"asset_bytes":)" + projects.body.substr(38, projects.body.find(',', 38) - 38) +
                  R"(,"asset_file_count":1,"id":1,"name":"Show","project_ref":"PRJ:001","slot":1}]})");
}

TEST_F(WebApi, WriteRoutesAnswerTheCommandsOutcome) {
    struct Case {
        const char* target;
        const char* expected;  // the whole body, or its start when it ends in "..."
    };
    const std::vector<Case> cases = {
        {"/api/v1/trigger/ID:000", R"({"error":"Invalid clip reference","ok":false})"},
        {"/api/v1/trigger/ID:999", R"({"error":"clip index out of range","ok":false})"},
        {"/api/v1/trigger/GNG:009", R"({"error":"gang not found","ok":false})"},
        {"/api/v1/trigger/evn:000", R"({"ok":true,"triggered":"evn:000"})"},
        {"/api/v1/events/EVN:000", R"({"ok":true,"triggered":"EVN:000"})"},
        {"/api/v1/events/nonsense", R"({"error":"Invalid event reference","ok":false})"},
        {"/api/v1/projects/PRJ:042/activate", R"({"error":"Project reference not found","ok":false})"},
        {"/api/v1/projects/junk/activate", R"({"error":"Invalid project reference","ok":false})"},
        {"/api/v1/page/+1", R"({"current_page":1,"ok":true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const Reply r = send("POST", c.target);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.expected);
    }
    // A page beyond the last is clamped to the last.
    const auto last = velko_quibex::commands::get_session_info(handle).total_pages - 1;
    ASSERT_GE(last, 2u);
    EXPECT_EQ(send("POST", "/api/v1/page/99999").body, R"({"current_page":)" + std::to_string(last) + R"(,"ok":true})");
}

TEST_F(WebApi, EncodedClipTriggerPlaysTheSlotAsTheApi) {
    const Reply r = send("POST", "/api/v1/trigger/ID%3A002", {}, "a body is never read");
    EXPECT_EQ(r.body.rfind(R"({"button":{)", 0), 0u);
    EXPECT_NE(r.body.find(R"("clip_ref":"ID:002")"), std::string::npos);
    EXPECT_EQ(r.body.substr(r.body.size() - 33), R"(},"ok":true,"triggered":"ID:002"})");
    EXPECT_EQ(reference_audits(), (std::vector<std::pair<std::string, std::string>>{{"open_control_api", "ID:002"}}));
    EXPECT_EQ(playing_now(1), 1u);
}

TEST_F(WebApi, EveryOtherRequestGetsThePageOrNotFound) {
    for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/"},
             {"GET", "/index.html"},
             {"GET", "//index.html"},
             {"GET", "/some/deep/path"},
             {"GET", "/api/v1/session/"},
             {"GET", "/api/v1/trigger/ID:001"},
             {"POST", "/api/v1/page/abc"},
             {"OPTIONS", "/api/v1/trigger/ID:001"},
         }) {
        SCOPED_TRACE(method + " " + target);
        EXPECT_TRUE(is_page(send(method, target)));
    }
    const Reply missing = send("GET", "/missing.png");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, R"({"error":"Not found","ok":false})");
    EXPECT_TRUE(reference_audits().empty());  // the GET of a trigger path fired nothing
}

// The icon and fonts the page names are served from the program itself, whole and typed, so the
// controller looks right on a network without internet access.
TEST_F(WebApi, IconAndFontsAreServedFromTheProgram) {
    const Reply icon = send("GET", "//icon.png");
    EXPECT_EQ(icon.status, 200);
    EXPECT_EQ(icon.content_type, "image/png");
    ASSERT_GE(icon.body.size(), 24u);
    EXPECT_EQ(icon.body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    const auto be32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(icon.body[at + i]);
        return v;
    };
    EXPECT_EQ(be32(16), 512u);
    EXPECT_EQ(be32(20), 512u);
    const Reply page = send("GET", "/");
    for (const char* font : {"Outfit-Variable.ttf", "RobotoMono-Variable.ttf", "DigitalNumbers-Regular.ttf",
                             "MaterialSymbolsRounded-VariableFont.ttf"}) {
        SCOPED_TRACE(font);
        const Reply r = send("GET", std::string("/") + font);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.content_type, "font/ttf");
        EXPECT_GT(r.body.size(), 10000u);
        EXPECT_NE(page.body.find(std::string("url(") + font + ")"), std::string::npos);  // the page names it
    }
    // Nothing the page loads comes from another host.
    EXPECT_EQ(page.body.find("http://fonts"), std::string::npos);
    EXPECT_EQ(page.body.find("https://"), std::string::npos);
    EXPECT_EQ(send("GET", "/Outfit-Variable.woff2").status, 404);
}

TEST_F(WebApi, ForeignHostAndCrossSitePostAreRefused) {
    const std::string self = "127.0.0.1:" + std::to_string(port);
    struct Case {
        httplib::Headers headers;
        int status;
    };
    const std::vector<Case> cases = {
        {{{"Host", "attacker.example"}}, 403},
        {{{"Host", "attacker.example:" + std::to_string(port)}}, 403},
        {{{"Host", "localhost.attacker.example"}}, 403},
        {{{"Host", "studio-mac.local:8000"}}, 200},
        {{{"Host", "localhost:8000"}}, 200},
        {{{"Host", "[::1]:8000"}}, 200},
        {{{"Host", self}, {"Origin", "http://attacker.example"}}, 403},
        {{{"Host", self}, {"Origin", "null"}}, 403},
        {{{"Host", self}, {"Origin", "http://" + self}}, 200},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& [k, v] : c.headers) label += k + "=" + v + " ";
        SCOPED_TRACE(label);
        const Reply r = send("POST", "/api/v1/trigger/ID:001", c.headers);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 403) {
            EXPECT_NE(r.body.find(R"("ok":false)"), std::string::npos);
        }
    }
    // Only the three allowed requests fired (each toggles slot 1).
    EXPECT_EQ(reference_audits().size(), 4u);
    // A GET with a foreign Host cannot read the show either.
    EXPECT_EQ(send("GET", "/api/v1/session", {{"Host", "attacker.example"}}).status, 403);
}

TEST_F(WebApi, OversizedBodyIsRefusedUnread) {
    const Reply r = send("POST", "/api/v1/trigger/ID:001", {}, std::string(api::kMaxBodyBytes + 1, 'x'));
    EXPECT_EQ(r.status, 413);
    EXPECT_TRUE(reference_audits().empty());
}

TEST(WebApiChecks, HostAndOriginRules) {
    EXPECT_TRUE(api::host_allowed("192.168.1.20:8000", "studio"));
    EXPECT_TRUE(api::host_allowed("STUDIO:8000", "studio"));
    EXPECT_TRUE(api::host_allowed("[fe80::1]", "studio"));
    EXPECT_FALSE(api::host_allowed("", "studio"));
    EXPECT_FALSE(api::host_allowed(".local", "studio"));
    EXPECT_FALSE(api::host_allowed("studio.example.com", "studio"));
    EXPECT_TRUE(api::origin_allowed(std::nullopt, "anything"));
    EXPECT_TRUE(api::origin_allowed("https://Studio.local:8000", "studio.local:8000"));
    EXPECT_FALSE(api::origin_allowed("http://studio.local:8001", "studio.local:8000"));
}

TEST(WebApiChecks, PathDecoding) {
    EXPECT_EQ(api::decode_request_path(" /api/v1/trigger/ID%3a001?x=%41 "), "/api/v1/trigger/ID:001");
    EXPECT_EQ(api::decode_request_path("/a+b%2"), "/a+b%2");
    EXPECT_EQ(api::decode_request_path("/%FF"), "/\xEF\xBF\xBD");
}

}  // namespace

namespace {

// With no output open, a clip trigger answers the error form instead of a start; what needs no
// output (the stop-all event) still answers as before.
TEST_F(WebApi, AClipTriggerWithoutAnyOutputAnswersTheErrorNotAStart) {
    {
        auto g = handle.lock();
        g->main_stream.reset();
    }
    EXPECT_EQ(send("POST", "/api/v1/trigger/ID:002").body,
              R"({"error":"no audio output is open for output A","ok":false})");
    EXPECT_EQ(playing_now(1), 0u);
    EXPECT_EQ(send("POST", "/api/v1/trigger/EVN:000").body, R"({"ok":true,"triggered":"EVN:000"})");
}

}  // namespace
