// The HTTP JSON API on a loopback port against a live show: exact bodies, the one
// cross-origin header, the refusals that keep a hostile web page out, and the API's hold
// under slow, idle and flooding clients.

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "http_test_client.hpp"
#include "remote_fixture.hpp"
#include "velko_quibex/commands/info.hpp"
#include "velko_quibex/open_control_api.hpp"
#include "velko_quibex/remote/worker_support.hpp"

namespace {

using namespace remotetest;
namespace api = velko_quibex::open_control_api;
using quibex_json::Value;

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
    Reply send(const std::string& method, const std::string& target, testhttp::Headers headers = {},
               const std::string& body = {}) {
        auto res = testhttp::exchange(port, method, target, headers, body);
        if (!res) {
            ADD_FAILURE() << method << " " << target << ": no answer";
            return {};
        }
        EXPECT_EQ(res->count("Access-Control-Allow-Origin"), 1u) << target;
        EXPECT_EQ(res->header("Access-Control-Allow-Origin"), "*") << target;
        return {res->status, res->body, res->header("Content-Type")};
    }

    std::shared_ptr<std::atomic<bool>> running;
    std::thread thread;
    std::uint16_t port = 0;
};

// {"<key>":[records...],"ok":true}, as the API answers a list read from the show.
template <class Record>
std::string wrapped(const char* key, const std::vector<Record>& records) {
    Value list = Value::array();
    for (const auto& r : records) list.push_back(velko_quibex::commands::to_json(r));
    Value v = Value::object();
    v.set(key, std::move(list));
    v.set("ok", true);
    return v.dump();
}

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
        // A sign or a stray character makes no reference: never read as slot 1.
        {"/api/v1/trigger/ID:-1", R"({"error":"Invalid clip reference","ok":false})"},
        {"/api/v1/trigger/ID%3A-1", R"({"error":"Invalid clip reference","ok":false})"},
        {"/api/v1/trigger/-1", R"({"error":"Invalid clip reference","ok":false})"},
        {"/api/v1/trigger/ID:1x", R"({"error":"Invalid clip reference","ok":false})"},
        {"/api/v1/events/EVN:-0", R"({"error":"Invalid event reference","ok":false})"},
        {"/api/v1/trigger/GNG:009", R"({"error":"gang not found","ok":false})"},
        {"/api/v1/trigger/evn:000", R"({"ok":true,"triggered":"evn:000"})"},
        {"/api/v1/events/EVN:000", R"({"ok":true,"triggered":"EVN:000"})"},
        {"/api/v1/events/nonsense", R"({"error":"Invalid event reference","ok":false})"},
        {"/api/v1/projects/PRJ:042/activate", R"({"error":"Project reference not found","ok":false})"},
        {"/api/v1/projects/junk/activate", R"({"error":"Invalid project reference","ok":false})"},
        {"/api/v1/page/1", R"({"current_page":1,"ok":true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const Reply r = send("POST", c.target);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.expected);
    }
    EXPECT_EQ(playing_now(0), 0u) << "no refused reference fired slot 1";
    // A page beyond the last is clamped to the last.
    const auto last = velko_quibex::commands::get_session_info(handle).total_pages - 1;
    ASSERT_GE(last, 2u);
    EXPECT_EQ(send("POST", "/api/v1/page/99999").body, R"({"current_page":)" + std::to_string(last) + R"(,"ok":true})");
}

// A route's parameter that is missing or malformed is refused in the route's own error form,
// never answered with the controller page; a page is written as a clip reference's number is
// (no sign, no stray character). Nothing fires and the page stays where it was.
TEST_F(WebApi, AMalformedParameterIsTheRoutesErrorNeverThePage) {
    const std::string page = R"({"error":"Invalid page reference","ok":false})";
    const std::string clip = R"({"error":"Invalid clip reference","ok":false})";
    struct Case {
        const char* target;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"/api/v1/page/+1", page},
        {"/api/v1/page/-1", page},
        {"/api/v1/page/1x", page},
        {"/api/v1/page/abc", page},
        {"/api/v1/page/", page},
        {"/api/v1/page/%20", page},
        {"/api/v1/page/1%202", page},
        {"/api/v1/page/18446744073709551616", page},
        {"/api/v1/trigger/ID:+1", clip},
        {"/api/v1/trigger/+1", clip},
        {"/api/v1/trigger/", clip},
        {"/api/v1/trigger/%20", clip},
        {"/api/v1/events/", R"({"error":"Invalid event reference","ok":false})"},
        {"/api/v1/events/+0", R"({"error":"Invalid event reference","ok":false})"},
        {"/api/v1/projects//activate", R"({"error":"Invalid project reference","ok":false})"},
        {"/api/v1/projects/PRJ:+1/activate", R"({"error":"Invalid project reference","ok":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const Reply r = send("POST", c.target);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.content_type, "application/json");
        EXPECT_EQ(r.body, c.expected);
    }
    EXPECT_EQ(velko_quibex::commands::get_session_info(handle).current_page, 0u);
    EXPECT_EQ(playing_now(0), 0u);
    EXPECT_EQ(playing_now(1), 0u);
    // The same number without a sign, with leading zeros or blanks, turns the page.
    EXPECT_EQ(send("POST", "/api/v1/page/%20002%20").body, R"({"current_page":2,"ok":true})");
}

TEST_F(WebApi, EncodedClipTriggerPlaysTheSlotAsTheApi) {
    const Reply r = send("POST", "/api/v1/trigger/ID%3A002", {}, "a body is never read");
    EXPECT_EQ(r.body.rfind(R"({"button":{)", 0), 0u);
    EXPECT_NE(r.body.find(R"("clip_ref":"ID:002")"), std::string::npos);
    EXPECT_EQ(r.body.substr(r.body.size() - 33), R"(},"ok":true,"triggered":"ID:002"})");
    EXPECT_EQ(reference_audits(), (std::vector<std::pair<std::string, std::string>>{{"open_control_api", "ID:002"}}));
    EXPECT_EQ(playing_now(1), 1u);
}

// Two triggers of one play/stop slot over the API, twice: each start and each stop is in the
// log with the API as its source; a clip paused by its slot ends on the stop-all event.
TEST_F(WebApi, EveryTriggerIsLoggedAndStopAllEndsAPausedClip) {
    using Kind = qa::AuditEventKind;
    ASSERT_EQ(handle.lock()->buttons[1].retrigger_mode, qb::RetriggerMode::PlayStop);
    for (std::size_t round = 1; round <= 2; ++round) {
        EXPECT_EQ(send("POST", "/api/v1/trigger/ID:002").status, 200);
        ASSERT_TRUE(eventually([&] { return audits_of(Kind::ClipStart).size() == round; }));
        advance_ms(300);
        EXPECT_EQ(send("POST", "/api/v1/trigger/ID:002").status, 200);
        ASSERT_TRUE(eventually([&] { return audits_of(Kind::ClipStop).size() == round; }));
        advance_ms(300);
    }
    const auto starts = audits_of(Kind::ClipStart), stops = audits_of(Kind::ClipStop);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(stops, starts) << "each stop by the same source, on the same slot";
    EXPECT_EQ(handle.lock()->playback_audit_log.back().stop_reason, "retrigger");

    handle.lock()->buttons[1].retrigger_mode = qb::RetriggerMode::PauseResume;
    send("POST", "/api/v1/trigger/ID:002");
    ASSERT_TRUE(eventually([&] { return playing_now(1) == 1; }));
    advance_ms(300);
    send("POST", "/api/v1/trigger/ID:002");
    ASSERT_TRUE(eventually([&] {
        auto g = handle.lock();
        return !g->cart_a.empty() && g->cart_a[0].state.paused;
    }));
    EXPECT_EQ(send("POST", "/api/v1/events/EVN:000").status, 200);
    ASSERT_TRUE(eventually([&] { return handle.lock()->cart_a.empty(); }));
    EXPECT_EQ(handle.lock()->playback_audit_log.back().stop_reason, "event_ref_stop_all");
}

TEST_F(WebApi, EveryOtherRequestGetsThePageOrNotFound) {
    for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/"},
             {"GET", "/index.html"},
             {"GET", "//index.html"},
             {"GET", "/some/deep/path"},
             {"GET", "/api/v1/session/"},
             {"GET", "/api/v1/trigger/ID:001"},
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

// The controller page cannot be framed by a page of another site (whose click on a framed Stop
// All would be a same-origin POST): the page, its assets and the answers say so, beside the
// type and the any-origin header they always carry.
TEST_F(WebApi, ThePageCannotBeFramedByAnotherSite) {
    for (const std::string target : {"/", "/index.html", "/some/deep/path", "/icon.png", "/api/v1/session"}) {
        SCOPED_TRACE(target);
        auto res = testhttp::exchange(port, "GET", target, {}, {});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->count("Content-Security-Policy"), 1u);
        EXPECT_EQ(res->header("Content-Security-Policy"), "frame-ancestors 'none'");
        EXPECT_EQ(res->count("X-Frame-Options"), 1u);
        EXPECT_EQ(res->header("X-Frame-Options"), "DENY");
        EXPECT_EQ(res->header("Access-Control-Allow-Origin"), "*");
        EXPECT_FALSE(res->header("Content-Type").empty());
    }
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
        testhttp::Headers headers;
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

// Framing that two readers could take two ways, and a second copy of a field a check reads once,
// are refused with 400 and the connection closes: nothing after them is read as a request, and
// a second Host or Origin cannot pass a check that looked at the first.
TEST_F(WebApi, AmbiguousFramingAndRepeatedFieldsAreRefusedAndClose) {
    const std::string self = "127.0.0.1:" + std::to_string(port);
    const std::string host = "Host: " + self + "\r\n";
    // What a front end that reads the framing the other way would pass on as a request of its own.
    const std::string smuggled = "POST /api/v1/trigger/ID:001 HTTP/1.1\r\n" + host + "\r\n";
    struct Case {
        const char* what;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"an unknown transfer coding", "POST /api/v1/session HTTP/1.1\r\n" + host + "Transfer-Encoding: xchunked\r\n\r\n" + smuggled},
        {"identity with a length", "POST /api/v1/session HTTP/1.1\r\n" + host +
                                       "Transfer-Encoding: identity\r\nContent-Length: 0\r\n\r\n" + smuggled},
        {"a coding before chunked", "POST /api/v1/session HTTP/1.1\r\n" + host +
                                        "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + smuggled},
        {"two lengths", "POST /api/v1/trigger/ID:001 HTTP/1.1\r\n" + host + "Content-Length: 0\r\nContent-Length: 0\r\n\r\n"},
        {"a foreign second host", "POST /api/v1/trigger/ID:001 HTTP/1.1\r\n" + host + "Host: attacker.example\r\n\r\n"},
        {"a foreign second origin", "POST /api/v1/trigger/ID:001 HTTP/1.1\r\n" + host + "Origin: http://" + self +
                                        "\r\nOrigin: http://attacker.example\r\n\r\n"},
        {"a foreign second origin on stop-all", "POST /api/v1/events/EVN:000 HTTP/1.1\r\n" + host +
                                                    "Origin: http://" + self + "\r\nOrigin: http://attacker.example\r\n\r\n"},
    };
    const auto stop_alls = [&] {
        std::size_t n = 0;
        auto g = handle.lock();
        for (const auto& e : statetest::stored_audit_log(*g)) n += e.event_ref == "EVN:000";
        return n;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testhttp::Connection conn(port);
        ASSERT_TRUE(conn.send(c.bytes));
        const auto r = conn.read_reply(std::chrono::seconds(5));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << r->body;
        EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "*");
        EXPECT_TRUE(conn.closed_within(std::chrono::seconds(5)));
    }
    EXPECT_TRUE(reference_audits().empty());
    EXPECT_EQ(stop_alls(), 0u);
    // The same requests framed once and plainly are served.
    EXPECT_EQ(send("POST", "/api/v1/trigger/ID:001", {{"Origin", "http://" + self}}).status, 200);
    EXPECT_EQ(reference_audits().size(), 1u);
}

// An HTTP/1.1 request names exactly one host, a host with an optional port and nothing more,
// and no header line is folded: anything else is refused with 400 before it acts, and the
// connection closes.
TEST_F(WebApi, AMissingOrMalformedHostAndFoldedLinesAreRefusedAndClose) {
    const std::string self = "127.0.0.1:" + std::to_string(port);
    const std::string line = "POST /api/v1/trigger/ID:001 HTTP/1.1\r\n";
    struct Case {
        const char* what;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"no host", line + "\r\n"},
        {"no host, with an origin", line + "Origin: http://" + self + "\r\n\r\n"},
        {"two hosts", line + "Host: " + self + "\r\nHost: " + self + "\r\n\r\n"},
        {"an empty host", line + "Host:\r\n\r\n"},
        {"a word after the host", line + "Host: " + self + " evil\r\n\r\n"},
        {"a list of hosts", line + "Host: " + self + ",evil.example\r\n\r\n"},
        {"a user part", line + "Host: " + self + "@evil.example\r\n\r\n"},
        {"a folded host", line + "Host: " + self + "\r\n evil.example\r\n\r\n"},
        {"a host on a folded line", line + "Host:\r\n " + self + "\r\n\r\n"},
        {"a folded origin", line + "Host: " + self + "\r\nOrigin: http://" + self + "\r\n\tx\r\n\r\n"},
        {"a folded line of another field", line + "Host: " + self + "\r\nX-Note: a\r\n b\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testhttp::Connection conn(port);
        ASSERT_TRUE(conn.send(c.bytes));
        const auto r = conn.read_reply(std::chrono::seconds(30));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << r->body;
        EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "*");
        EXPECT_TRUE(conn.closed_within(std::chrono::seconds(30)));
    }
    EXPECT_TRUE(reference_audits().empty());
    // A page change without a Host changes nothing either.
    const std::string before = send("GET", "/api/v1/session").body;
    {
        testhttp::Connection conn(port);
        ASSERT_TRUE(conn.send("POST /api/v1/page/2 HTTP/1.1\r\n\r\n"));
        const auto r = conn.read_reply(std::chrono::seconds(30));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << r->body;
    }
    EXPECT_EQ(send("GET", "/api/v1/session").body, before);
    // A request of HTTP/1.0 may leave the Host out; one well-formed Host is served.
    {
        testhttp::Connection conn(port);
        ASSERT_TRUE(conn.send("GET /api/v1/session HTTP/1.0\r\n\r\n"));
        const auto r = conn.read_reply(std::chrono::seconds(30));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << r->body;
    }
    EXPECT_EQ(send("POST", "/api/v1/trigger/ID:001", {{"Host", self}}).status, 200);
    EXPECT_EQ(reference_audits().size(), 1u);
}

TEST_F(WebApi, OversizedBodyIsRefusedUnread) {
    // Refused on its declared length, before a byte of it is read.
    const Reply r = send("POST", "/api/v1/trigger/ID:001", {}, std::string(api::kMaxBodyBytes + 1, 'x'));
    EXPECT_EQ(r.status, 413);
    EXPECT_TRUE(reference_audits().empty());
}

TEST_F(WebApi, ButtonsAreServedFromMemoryUntilTheShowChanges) {
    const auto expected = [this] { return wrapped("buttons", velko_quibex::commands::get_buttons(handle)); };
    const Reply first = send("GET", "/api/v1/buttons");
    EXPECT_EQ(first.body, expected());
    EXPECT_EQ(send("GET", "/api/v1/buttons").body, first.body);
    {
        auto g = handle.lock();
        g->buttons[0].name = "Renamed";
    }
    const Reply after = send("GET", "/api/v1/buttons");
    EXPECT_NE(after.body.find(R"("name":"Renamed")"), std::string::npos);
    EXPECT_EQ(after.body, expected());
    // A page change made through the API shows at once.
    send("POST", "/api/v1/page/1");
    EXPECT_NE(send("GET", "/api/v1/buttons").body.find(R"("clip_ref":"ID:019")"), std::string::npos);
}

// A POST with neither a body nor a length has an empty body and is answered at once (a server
// that waited for a body would refuse it at its body deadline, never answer it 200); methods
// are matched after trimming and upper-casing, so a lower-case "get" is a GET.
TEST_F(WebApi, APostWithoutBodyIsAnsweredAtOnceAndMethodsAreMatchedWithoutCase) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    struct Case {
        std::string request;
        std::string body_start;  // empty: the controller page
        bool head = false;
    };
    const std::vector<Case> cases = {
        {"POST /api/v1/trigger/ID:003 HTTP/1.1\r\n" + host + "\r\n", R"({"button":{)"},
        {"get /api/v1/buttons HTTP/1.1\r\n" + host + "\r\n", R"({"buttons":[{)"},
        {"post /api/v1/page/1 HTTP/1.1\r\n" + host + "\r\n", R"({"current_page":1,"ok":true})"},
        {"get / HTTP/1.1\r\n" + host + "\r\n", ""},
        {"PURGE /api/v1/session HTTP/1.1\r\n" + host + "\r\n", ""},
        {"HEAD / HTTP/1.1\r\n" + host + "\r\n", "", true},
        {"POST /api/v1/events/EVN:000 HTTP/1.0\r\n\r\n", R"({"ok":true,"triggered":"EVN:000"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        testhttp::Connection conn(port);
        conn.send(c.request);
        auto r = conn.read_reply(std::chrono::seconds(30), c.head);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "*");
        if (c.body_start.empty()) {
            EXPECT_EQ(r->header("Content-Type"), "text/html");
            if (c.head) EXPECT_TRUE(r->body.empty());
            else EXPECT_TRUE(is_page({r->status, r->body, r->header("Content-Type")}));
        } else {
            EXPECT_EQ(r->body.substr(0, c.body_start.size()), c.body_start);
        }
    }
    EXPECT_EQ(reference_audits(), (std::vector<std::pair<std::string, std::string>>{{"open_control_api", "ID:003"}}));
}

// 200 clients that send a header byte now and then and 200 kept-alive pollers gone idle, each
// from an address of its own block (every 127.x.y.z address is this machine): a controller
// that fires a clip 100 times is answered each time at once.
// A controller polls the session, the buttons and the carts twice a second; on a busy machine
// every hold of the show lock may queue behind the engine pass, so each route holds it once at
// most (the buttons not at all while nothing changed).
TEST_F(WebApi, PollRoutesHoldTheShowLockOnce) {
    struct Case {
        const char* path;
        std::uint64_t most;
    };
    for (const Case& c : {Case{"/api/v1/session", 1}, Case{"/api/v1/buttons", 1}, Case{"/api/v1/carts", 1}}) {
        const std::uint64_t before = handle.lock_count();
        const Reply r = send("GET", c.path);
        EXPECT_EQ(r.status, 200) << c.path;
        EXPECT_LE(handle.lock_count() - before, c.most) << c.path;
    }
    for (const char* path : {"/api/v1/buttons", "/api/v1/carts"}) {
        EXPECT_EQ(send("GET", path).status, 200);
        const std::uint64_t before = handle.lock_count();
        EXPECT_EQ(send("GET", path).status, 200);
        EXPECT_EQ(handle.lock_count() - before, 0u) << path << ", unchanged, is served from memory";
    }
}

// The carts, served from memory while nothing changed, follow the show as soon as it moves.
TEST_F(WebApi, CartsFollowTheShow) {
    const auto expected = [this] { return wrapped("carts", velko_quibex::commands::get_cart_status(handle)); };
    EXPECT_EQ(send("GET", "/api/v1/carts").body, expected());
    EXPECT_EQ(send("GET", "/api/v1/carts").body.find(R"("is_active":true)"), std::string::npos);
    EXPECT_NE(send("POST", "/api/v1/trigger/ID:001").body.find(R"("ok":true)"), std::string::npos);
    const Reply playing = send("GET", "/api/v1/carts");
    EXPECT_NE(playing.body.find(R"("is_active":true)"), std::string::npos) << playing.body;
    EXPECT_EQ(playing.body, expected());
}

// 200 slow clients that never finish their headers and 200 idle kept-alive ones hold
// connections the whole time (the attacker opens again what the server drops at its deadlines),
// and a controller's 100 triggers are all answered meanwhile. A server that gave each
// connection a thread would leave the triggers unanswered for as long as the attack lasts. (The
// wait for each answer is a ceiling for such a server; how soon the operator's calls are
// answered under such an attack is measured in bench/http_bench.cpp.)
TEST_F(WebApi, SlowAndIdleClientsDoNotHoldUpATrigger) {
    const auto open_slow = [&](int i) {
        const std::string from = "127.0.1." + std::to_string(1 + i % 50);
        auto c = std::make_unique<testhttp::Connection>(port, from.c_str());
        c->send("GET /api/v1/session HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        return c;
    };
    // Idle after one answer; null when the request was not answered.
    const auto open_idle = [&](int i) -> std::unique_ptr<testhttp::Connection> {
        const std::string from = "127.0.2." + std::to_string(1 + i % 50);
        auto c = std::make_unique<testhttp::Connection>(port, from.c_str());
        if (!c->send(testhttp::request("GET", "/api/v1/carts", port))) return nullptr;
        auto r = c->read_reply();
        if (!r || r->status != 200) return nullptr;
        return c;
    };
    std::vector<std::unique_ptr<testhttp::Connection>> slow, idle;
    for (int i = 0; i < 200; ++i) {
        slow.push_back(open_slow(i));
        ASSERT_TRUE(slow.back()->ok());
    }
    for (int i = 0; i < 200; ++i) {
        idle.push_back(open_idle(i));
        ASSERT_TRUE(idle.back()) << "idle connection " << i << " was not served";
    }
    // All of them are held open, none refused.
    for (auto* list : {&slow, &idle})
        for (auto& c : *list) ASSERT_FALSE(c->closed_within(std::chrono::milliseconds(0)));

    std::atomic<bool> attacking{true};
    std::atomic<int> idle_refused{0};
    std::thread attacker([&] {
        while (attacking.load()) {
            for (int i = 0; i < 200; ++i) {
                if (!slow[i]->send("X") || slow[i]->closed_within(std::chrono::milliseconds(0))) slow[i] = open_slow(i);
                if (idle[i] && !idle[i]->closed_within(std::chrono::milliseconds(0))) continue;
                idle[i] = open_idle(i);
                if (!idle[i]) ++idle_refused;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    testhttp::Connection controller(port);
    constexpr int kTriggers = 100;
    // Each press comes after the slot's debounce on the show's clock, so each one starts the clip.
    const std::int64_t past_debounce = handle.lock()->debounce_ms + 1;
    std::chrono::steady_clock::duration slowest{};
    int answered = 0;
    for (int i = 0; i < kTriggers; ++i) {
        advance_ms(past_debounce);
        const auto t0 = std::chrono::steady_clock::now();
        if (!controller.send(testhttp::request("POST", "/api/v1/trigger/ID:001", port))) break;
        auto r = controller.read_reply(std::chrono::seconds(30));
        slowest = std::max(slowest, std::chrono::steady_clock::now() - t0);
        if (!r) break;
        ++answered;
        EXPECT_NE(r->body.find(R"("ok":true)"), std::string::npos) << r->body;
    }
    attacking.store(false);
    attacker.join();
    EXPECT_EQ(answered, kTriggers)
        << "slowest trigger: " << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms";
    EXPECT_EQ(idle_refused.load(), 0);
    EXPECT_EQ(reference_audits().size(), static_cast<std::size_t>(answered));
}

// One address may hold only so many connections, but a full quota never turns a new client
// away while that address holds idle or unfinished ones: the oldest of those is closed. Slow
// clients on 127.0.0.1 therefore cannot lock out a controller on the same machine.
TEST_F(WebApi, SlowClientsOnOneAddressCannotLockOutAnotherThere) {
    std::vector<std::unique_ptr<testhttp::Connection>> slow;
    for (std::size_t i = 0; i < 2 * api::kConnectionsPerClient; ++i) {
        slow.push_back(std::make_unique<testhttp::Connection>(port));
        ASSERT_TRUE(slow.back()->ok());
        slow.back()->send("GET /api/v1/session HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    }
    // Accepted after every one of them, so each request finds the flood in place.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(send("GET", "/api/v1/session").status, 200);
    EXPECT_NE(send("POST", "/api/v1/trigger/ID:001").body.find(R"("ok":true)"), std::string::npos);
    for (std::size_t i = 0; i < api::kConnectionsPerClient; ++i)
        ASSERT_TRUE(slow[i]->closed_within(std::chrono::seconds(5))) << i;
    EXPECT_FALSE(slow.back()->closed_within(std::chrono::milliseconds(0)));
}

// The resident memory of this process, in bytes.
std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A chunked body and header lines that never end are cut at their caps (413, 431), whatever
// the client goes on sending: the program's memory stays where it was.
TEST_F(WebApi, FloodsOfChunksAndHeaderLinesAreCapped) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
    std::string lines;
    while (lines.size() < 0x10000) lines += "X-Flood: " + std::string(50, 'y') + "\r\n";
    struct Case {
        const char* what;
        std::string head;
        std::string repeat;
        int status;
    };
    const std::vector<Case> cases = {
        {"chunks", "POST /api/v1/trigger/ID:001 HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", chunk, 413},
        {"header lines", "GET /api/v1/session HTTP/1.1\r\n" + host, lines, 431},
    };
    const std::size_t before = resident_bytes();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testhttp::Connection conn(port);
        ASSERT_TRUE(conn.send(c.head));
        std::size_t sent = 0;
        while (sent < (256u << 20) && conn.send(c.repeat)) sent += c.repeat.size();
        // The server refused long before the client gave up.
        EXPECT_LT(sent, 256u << 20);
        if (auto r = conn.read_reply(std::chrono::seconds(2))) {
            EXPECT_EQ(r->status, c.status);
            EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "*");
        }
        EXPECT_TRUE(conn.closed_within(std::chrono::seconds(2)));
    }
    const std::size_t after = resident_bytes();
    EXPECT_LT(after, before + (16u << 20)) << "resident memory grew from " << before << " to " << after;
    EXPECT_TRUE(reference_audits().empty());
}

// A second server on the API's port gets the bind error; the first keeps every request.
TEST_F(WebApi, ASecondServerOnThePortIsRefusedNotShared) {
    auto second_running = std::make_shared<std::atomic<bool>>(true);
    const std::string bind = "127.0.0.1:" + std::to_string(port);
    ::testing::internal::CaptureStderr();
    // It returns on the bind error; should it bind after all, it stops at once and is caught below.
    std::thread second([&] {
        api::run_web_api_server(bind, "0.0.0.0:9000", handle, second_running,
                                [&](std::uint16_t) { second_running->store(false); });
    });
    second.join();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[quibex-web-api] failed to bind " + bind + ": Address already in use\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("listening"), std::string::npos) << err;
    for (int i = 0; i < 10; ++i) EXPECT_EQ(send("GET", "/api/v1/session").status, 200);
}

// The test build's hook asks for any port, whatever the address says (here the port the first
// server holds): the listener binds one and its line names the one it got.
TEST_F(WebApi, AListenerAskedForAnyPortNamesThePortItGot) {
    ::setenv("QUIBEX_TEST_EPHEMERAL_PORTS", "1", 1);
    auto other_running = std::make_shared<std::atomic<bool>>(true);
    std::uint16_t got = 0;
    ::testing::internal::CaptureStderr();
    std::thread other([&] {
        api::run_web_api_server("127.0.0.1:" + std::to_string(port), "0.0.0.0:9000", handle, other_running,
                                [&](std::uint16_t p) {
                                    got = p;
                                    other_running->store(false);
                                });
    });
    other.join();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ::unsetenv("QUIBEX_TEST_EPHEMERAL_PORTS");
    ASSERT_NE(got, 0) << err;
    EXPECT_NE(got, port);
    EXPECT_NE(err.find("[quibex-web-api] listening on http://127.0.0.1:" + std::to_string(got) + " (serving web UI)\n"),
              std::string::npos)
        << err;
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

namespace {

// A trigger that can start nothing says so in the error form (status 200), and why: a slot
// without a file, or one whose file cannot be decoded. An action slot without a file is no
// such case.
TEST_F(WebApi, ATriggerThatCanPlayNothingAnswersTheErrorForm) {
    const std::string noise = (dir.path() / "noise.wav").string();
    std::ofstream(noise, std::ios::binary) << std::string(4096, '\x5a');
    {
        auto g = handle.lock();
        g->buttons[4].file_path.reset();
        g->buttons[4].name = "Named but empty";
        g->buttons[5].file_path = noise;
        g->buttons[6].file_path.reset();
        g->buttons[6].button_function = qb::ButtonFunction::StopAll;
    }
    struct Case {
        const char* target;
        const char* body;
    };
    for (const Case& c : {Case{"/api/v1/trigger/ID:005", R"({"error":"Nothing to play: ID:005 has no audio file","ok":false})"},
                          Case{"/api/v1/trigger/ID:006",
                               R"({"error":"Nothing to play: the audio file of ID:006 cannot be played","ok":false})"}}) {
        SCOPED_TRACE(c.target);
        const Reply r = send("POST", c.target);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.body);
    }
    const Reply action = send("POST", "/api/v1/trigger/ID:007");
    EXPECT_NE(action.body.find(R"("ok":true,"triggered":"ID:007")"), std::string::npos) << action.body;
    EXPECT_EQ(playing_now(1), 0u);
}

TEST(WebApiChecks, AddressesABrowserCanOpen) {
    namespace remote = velko_quibex::remote;
    EXPECT_EQ(remote::browser_address("0.0.0.0:8000"), "127.0.0.1:8000");
    EXPECT_EQ(remote::browser_address("[::]:8000"), "127.0.0.1:8000");
    EXPECT_EQ(remote::browser_address("192.168.1.20:8000"), "192.168.1.20:8000");
    EXPECT_EQ(remote::browser_address("127.0.0.1:0"), "127.0.0.1:0");
    if (const auto lan = remote::first_network_address()) {
        EXPECT_NE(*lan, "127.0.0.1");
        EXPECT_NE(lan->rfind("127.", 0), 0u);
    }
}

// Bound to every interface, the service names an address a browser can open.
TEST_F(WebApi, TheBaseUrlOfAListenerOnEveryInterfaceOpensInABrowser) {
    velko_quibex::http::Request req;
    req.method = "GET";
    req.target = "/api/v1/web-api";
    const auto res = api::handle_request(req, handle, "0.0.0.0:18401", "0.0.0.0:9000");
    EXPECT_EQ(std::string(res.body()).rfind(R"({"base_url":"http://127.0.0.1:18401",)", 0), 0u) << res.body();
}

// The API's thread as the program runs it, on a show of its own.
class WebApiThread : public RemoteShow {
protected:
    void SetUp() override { start_show(three_clips()); }
};

// A server thread that ends by an exception is started again after a pause, on the port it
// had, with a line saying so (the first pause is a second): the API answers again.
TEST_F(WebApiThread, AServerThreadThatFailsIsStartedAgainOnItsPort) {
    auto running = std::make_shared<std::atomic<bool>>(true);
    std::atomic<std::uint16_t> bound{0};
    std::atomic<int> binds{0};
    ::testing::internal::CaptureStderr();
    std::thread thread([&] {
        api::run_web_api_thread("127.0.0.1:0", "0.0.0.0:9000", handle, running, [&](std::uint16_t p) {
            bound = p;
            ++binds;
        });
    });
    ASSERT_TRUE(eventually([&] { return binds.load() == 1; }));
    const std::uint16_t port = bound.load();
    auto before = testhttp::exchange(port, "GET", "/api/v1/session");
    ASSERT_TRUE(before);
    EXPECT_EQ(before->status, 200);

    velko_quibex::remote::arm_test_fault("quibex-web-api");
    const auto failed_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return binds.load() == 2; }));
    auto after = testhttp::exchange(port, "GET", "/api/v1/session");
    const auto back_after = std::chrono::steady_clock::now() - failed_at;
    running->store(false);
    thread.join();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
    EXPECT_EQ(bound.load(), port);
    std::printf("answered again %lld ms after the failure\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(back_after).count()));
    EXPECT_NE(err.find("[quibex] PANIC: panicked in thread 'quibex-web-api':\nfault injected for a test\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[quibex] quibex-web-api failed; starting it again in 1 s\n"), std::string::npos) << err;
}

}  // namespace
