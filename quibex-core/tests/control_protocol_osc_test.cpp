/*
 * Checks the path from OSC bytes to control commands: decode_osc_packet() turns a datagram into a
 * message or a nested bundle, and osc_command_for_message() and osc_commands_for_packet() turn
 * that into references to act on. Bytes builds well-formed and broken packets, and decode_ok() and
 * as_message() unpack the good ones. The command tests mostly skip the bytes and start from a
 * message made in memory. The last fixture sends real datagrams with oscsend over the loopback
 * interface, so the decoder is also measured against another implementation.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "quibex_core/control_protocol/osc_commands.hpp"
#include "quibex_core/control_protocol/osc_packet.hpp"

// POSIX leaves the declaration of environ to the program. It is handed to posix_spawn so that
// oscsend runs with the environment of the test.
extern char** environ;

namespace {

using namespace quibex_core::control_protocol;

// Builds OSC bytes by hand, big-endian, with the padding rules of OSC 1.0.
struct Bytes {
    std::vector<std::uint8_t> b;
    // Adds bytes with no padding, which lets a test cut a value short or misalign it. Like the
    // other builders it returns the object itself, so calls can be chained.
    Bytes& raw(std::initializer_list<int> v) {
        for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
        return *this;
    }
    // The highest byte goes first: 0x11223344 is stored as 11 22 33 44.
    Bytes& u32(std::uint32_t v) { return raw({int(v >> 24), int((v >> 16) & 255), int((v >> 8) & 255), int(v & 255)}); }
    Bytes& i32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }
    Bytes& u64(std::uint64_t v) { return u32(static_cast<std::uint32_t>(v >> 32)).u32(static_cast<std::uint32_t>(v)); }
    // Copies the bit pattern and not the numeric value: 1.5f goes out as 0x3FC00000, whereas a
    // cast would send the integer 1.
    Bytes& f32(float v) { return u32(std::bit_cast<std::uint32_t>(v)); }
    Bytes& f64(double v) { return u64(std::bit_cast<std::uint64_t>(v)); }
    // Padding is measured from the start of the whole buffer, so it is right only if the string
    // begins at a multiple of four. A test that adds odd raw bytes has to add them last or pad
    // them itself.
    Bytes& str(std::string_view s) {
        b.insert(b.end(), s.begin(), s.end());
        // The loop body runs before the test, so there is always at least one zero as terminator.
        // "/a" grows to 4 bytes, and "abcd" to 8 because its four characters leave no room for the
        // zero.
        do b.push_back(0);
        while (b.size() % 4 != 0);
        return *this;
    }
    // Adds the bytes without a size in front, for cases that write a wrong element size
    // themselves; element() writes the true size first.
    Bytes& append(const Bytes& other) {
        b.insert(b.end(), other.b.begin(), other.b.end());
        return *this;
    }
    Bytes& element(const Bytes& packet) { return u32(static_cast<std::uint32_t>(packet.b.size())).append(packet); }
};

// The head takes 16 bytes, 8 for the padded "#bundle" and 8 for the time tag. The size of the
// first element is therefore at offset 16, which the expected error offsets below rely on.
Bytes bundle_head(std::uint64_t time = 1) { return Bytes{}.str("#bundle").u64(time); }

// A decoding error is recorded as a test failure with its message. ADD_FAILURE does not leave the
// function, so an empty packet is returned to the caller.
OscPacket decode_ok(const Bytes& bytes) {
    auto result = decode_osc_packet(bytes.b);
    if (auto* err = std::get_if<OscError>(&result)) ADD_FAILURE() << err->message();
    return std::get_if<OscPacket>(&result) ? std::get<OscPacket>(result) : OscPacket{};
}

// The result refers into the packet passed in. Callers that pass a temporary must copy the message
// within the same statement, as they do below by storing it in a variable of type OscMessage.
const OscMessage& as_message(const OscPacket& p) { return std::get<OscMessage>(p.value); }

TEST(OscDecode, ReadsEveryArgumentType) {
    Bytes blob_content = Bytes{}.raw({1, 2, 3, 4, 5});
    const auto bytes = Bytes{}
                           .str("/all")
                           .str(",ifsbhdtcrmTFNIS[is]")
                           .i32(-7)
                           .f32(1.5f)
                           .str("abcd")  // four characters take eight bytes with the terminator
                           .u32(5)
                           .raw({1, 2, 3, 4, 5, 0, 0, 0})
                           .u64(0xFFFFFFFFFFFFFFFEull)
                           .f64(-2.25)
                           .u64((std::uint64_t{3} << 32) | 9)
                           .u32('x')
                           .u32(0x11223344)
                           .u32(0x00904064)
                           .str("sym")
                           .i32(3)
                           .str("in");
    const OscMessage msg = as_message(decode_ok(bytes));
    EXPECT_EQ(msg.address, "/all");
    // The eight bytes FF..FE read as a signed number give -2, and the time tag splits into its
    // upper half 3 and lower half 9. The array counts as one argument that holds two.
    const std::vector<OscArgument> want = {
        {std::int32_t{-7}},
        {1.5f},
        {std::string("abcd")},
        {OscArgument::Blob{1, 2, 3, 4, 5}},
        {std::int64_t{-2}},
        {-2.25},
        {OscTimeTag{3, 9}},
        {OscArgument::Char{'x'}},
        {OscColour{0x11, 0x22, 0x33, 0x44}},
        {OscMidi{{0x00, 0x90, 0x40, 0x64}}},
        {true},
        {false},
        {OscArgument::Nil{}},
        {OscArgument::Infinitum{}},
        {OscArgument::Symbol{"sym"}},
        {OscArray{{std::int32_t{3}}, {std::string("in")}}},
    };
    EXPECT_EQ(msg.args, want);
}

TEST(OscDecode, PaddingEdgesAndMessagesWithoutTypeTags) {
    // Zero-length blob and empty string take no data bytes beyond their size / terminator.
    auto msg = as_message(decode_ok(Bytes{}.str("/x").str(",bs").u32(0).str("")));
    EXPECT_EQ(msg.args, (std::vector<OscArgument>{{OscArgument::Blob{}}, {std::string()}}));
    // An address alone (older senders) is a message without arguments.
    msg = as_message(decode_ok(Bytes{}.str("/quibex/stop_all")));
    EXPECT_TRUE(msg.args.empty());
    // Blanks around the address are kept for the listener to trim.
    msg = as_message(decode_ok(Bytes{}.str("  /quibex/stop_all  ")));
    EXPECT_EQ(msg.address, "  /quibex/stop_all  ");
    // Bytes after a top-level message are not part of it.
    msg = as_message(decode_ok(Bytes{}.str("/x").str(",i").i32(1).raw({9, 9, 9})));
    // A bundle is stricter about this: bytes left after its elements are refused in the table of
    // malformed packets.
    EXPECT_EQ(msg.args.size(), 1u);
}

TEST(OscDecode, BundlesNestAndKeepTheirOrder) {
    const auto a = Bytes{}.str("/a").str(",i").i32(1);
    const auto b = Bytes{}.str("/b").str(",");
    const auto inner = bundle_head(42).element(b);
    // The same message stands before and after the inner bundle, so a decoder that sorted, merged
    // or flattened the content would be noticed. The time tag has different halves to show that
    // they are not swapped.
    const auto outer = bundle_head(0x0123456789ABCDEFull).element(a).element(inner).element(a);
    const auto packet = decode_ok(outer);
    const auto& bundle = std::get<OscBundle>(packet.value);
    EXPECT_EQ(bundle.time, (OscTimeTag{0x01234567, 0x89ABCDEF}));
    ASSERT_EQ(bundle.content.size(), 3u);
    EXPECT_EQ(as_message(bundle.content[0]).address, "/a");
    const auto& nested = std::get<OscBundle>(bundle.content[1].value);
    EXPECT_EQ(nested.time, (OscTimeTag{0, 42}));
    EXPECT_EQ(as_message(nested.content.at(0)).address, "/b");
    EXPECT_EQ(as_message(bundle.content[2]).address, "/a");
    // An empty bundle is a valid packet without messages.
    EXPECT_TRUE(std::get<OscBundle>(decode_ok(bundle_head()).value).content.empty());
}

// Each case gives the kind of error and the offset where decoding stopped, counted from the start
// of the datagram even inside an element. For the bad message in an element that is 16 for the
// head, 4 for the size, 4 for "/a" and 4 for ",f", so 28.
TEST(OscDecode, RefusesMalformedPacketsWithoutOverReading) {
    const auto msg = Bytes{}.str("/a").str(",i").i32(1);
    Bytes deep = Bytes{}.str("/x");
    // Wraps the message in kOscMaxDepth bundles. The table adds one more around it, which puts the
    // nesting one level past the constant.
    for (int i = 0; i < kOscMaxDepth; ++i) deep = bundle_head().element(deep);
    std::string deep_tags = ",";
    deep_tags += std::string(kOscMaxDepth + 1, '[') + std::string(kOscMaxDepth + 1, ']');
    struct Case {
        const char* name;
        Bytes bytes;
        OscErrorKind kind;
        std::size_t offset;
    };
    // Tags are checked while the data is read, so an unknown tag is reported at the data position:
    // with ",iQ" the int at 8 is taken first and the error is at 12. A blob size that is too large
    // is reported after the size field, at 12, but a negative one at the field itself, at 8. A
    // string lacking its terminator is BadString, while one lacking only its padding is Truncated.
    const std::vector<Case> cases = {
        {"empty", Bytes{}, OscErrorKind::Empty, 0},
        {"address without terminator", Bytes{}.raw({'/', 'a', 'b', 'c'}), OscErrorKind::BadString, 0},
        {"address padding cut", Bytes{}.raw({'/', 'a', 'b', 'c', 0}), OscErrorKind::Truncated, 0},
        {"padding not zero", Bytes{}.raw({'/', 'a', 0, 1}), OscErrorKind::BadString, 0},
        {"address not /", Bytes{}.str("abc"), OscErrorKind::BadAddress, 0},
        {"blanks only before a name", Bytes{}.str("  abc"), OscErrorKind::BadAddress, 0},
        {"address not UTF-8", Bytes{}.str("/\xC3"), OscErrorKind::BadString, 0},
        {"overlong UTF-8", Bytes{}.str("/\xC0\xAF"), OscErrorKind::BadString, 0},
        {"type tags without comma", Bytes{}.str("/a").str("i").i32(1), OscErrorKind::BadTypeTags, 4},
        {"unknown type tag", Bytes{}.str("/a").str(",iQ").i32(1), OscErrorKind::BadTypeTags, 12},
        {"int cut", Bytes{}.str("/a").str(",i").raw({0, 0}), OscErrorKind::Truncated, 8},
        {"double cut", Bytes{}.str("/a").str(",d").u32(0), OscErrorKind::Truncated, 8},
        {"string arg not terminated", Bytes{}.str("/a").str(",s").raw({'x', 'y', 'z', 'w'}), OscErrorKind::BadString, 8},
        {"blob size past end", Bytes{}.str("/a").str(",b").u32(5).raw({1, 2, 3, 4}), OscErrorKind::Truncated, 12},
        {"blob size huge", Bytes{}.str("/a").str(",b").u32(0x7FFFFFFF), OscErrorKind::Truncated, 12},
        {"blob size negative", Bytes{}.str("/a").str(",b").u32(0xFFFFFFFF), OscErrorKind::BadBlobSize, 8},
        {"array not closed", Bytes{}.str("/a").str(",[i").i32(1), OscErrorKind::BadTypeTags, 12},
        {"array closed twice", Bytes{}.str("/a").str(",[i]]").i32(1), OscErrorKind::BadTypeTags, 16},
        {"arrays too deep", Bytes{}.str("/a").str(deep_tags), OscErrorKind::TooDeep, 0},
        {"bundle time cut", Bytes{}.str("#bundle").u32(0), OscErrorKind::Truncated, 12},
        {"element size past end", bundle_head().u32(64).append(msg), OscErrorKind::BadBundleElement, 16},
        {"element size zero", bundle_head().u32(0), OscErrorKind::BadBundleElement, 16},
        {"element size negative", bundle_head().u32(0xFFFFFFF0), OscErrorKind::BadBundleElement, 16},
        {"element size unaligned", bundle_head().u32(3).raw({'/', 'a', 0}), OscErrorKind::BadBundleElement, 16},
        {"bytes left after elements", bundle_head().element(msg).raw({0, 0}), OscErrorKind::BadBundleElement, 32},
        {"bad message in element", bundle_head().element(Bytes{}.str("/a").str(",f")), OscErrorKind::Truncated, 28},
        {"bundles too deep", bundle_head().element(deep), OscErrorKind::TooDeep, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Decoding a copy that ends exactly at the last byte lets the sanitizer catch a read past it.
        auto* copy = new std::uint8_t[c.bytes.b.size() + 1];
        // The data() of an empty vector may be null, and memcpy must not be given a null pointer
        // even for zero bytes.
        if (!c.bytes.b.empty()) std::memcpy(copy, c.bytes.b.data(), c.bytes.b.size());
        auto result = decode_osc_packet(std::span<const std::uint8_t>(copy, c.bytes.b.size()));
        // Freed before the ASSERT below, which leaves the function on failure and would otherwise
        // leak the copy.
        delete[] copy;
        ASSERT_TRUE(std::holds_alternative<OscError>(result));
        const auto& err = std::get<OscError>(result);
        EXPECT_EQ(err.kind, c.kind) << err.message();
        // For nesting errors the 0 in the table is only a filler, since the offset depends on the
        // depth limit.
        if (c.kind != OscErrorKind::TooDeep) {
            EXPECT_EQ(err.offset, c.offset) << err.message();
        }
        EXPECT_FALSE(err.message().empty());
    }
    // Every prefix of a valid bundle is refused (or, cut at an element end, still valid).
    const auto full = bundle_head().element(Bytes{}.str("/quibex/trigger").str(",sifb").str("id 5").i32(1).f32(2).u32(1).raw({7, 0, 0, 0}));
    for (std::size_t n = 0; n < full.b.size(); ++n) {
        std::vector<std::uint8_t> cut(full.b.begin(), full.b.begin() + static_cast<std::ptrdiff_t>(n));
        auto result = decode_osc_packet(cut);
        // The first 16 bytes are a complete bundle head, and a bundle without elements is valid.
        // The only element ends at the full length, which the loop leaves out, so no other cut can
        // succeed.
        if (n == 16) {
            EXPECT_TRUE(std::holds_alternative<OscPacket>(result));
        } else {
            EXPECT_TRUE(std::holds_alternative<OscError>(result)) << n;
        }
    }
}

// Builds the message directly, so the address does not have to pass the decoder's checks first.
// The result is empty when the message is no command.
std::optional<OscCommand> command(std::string address, std::vector<OscArgument> args = {}) {
    return osc_command_for_message(OscMessage{std::move(address), std::move(args)});
}

TEST(OscCommands, AddressTable) {
    using K = OscCommandKind;
    auto cmd = [](K kind, const char* ref) { return std::optional<OscCommand>(OscCommand{kind, ref}); };
    const OscArgument blob{OscArgument::Blob{1}};
    struct Case {
        std::string address;
        std::vector<OscArgument> args;
        std::optional<OscCommand> want;
    };
    // Direct addresses take the number from the path and ignore the arguments. The others use the
    // first argument that can hold a reference: true is passed over in favour of 12, and nil and
    // an array in favour of 9. Fractions are cut off, so 9.99 gives ID:009, and a negative number
    // gives no command. A reference with another prefix is refused, as with GNG:002 sent to the
    // event address.
    const std::vector<Case> cases = {
        {"/QUIBEX/ID/7/", {}, cmd(K::Clip, "ID:007")},
        {"  /quibex/stop_all \t", {{std::int32_t{5}}}, cmd(K::Event, "EVN:000")},
        {"\xE2\x80\x83/quibex/stop_all", {}, cmd(K::Event, "EVN:000")},  // em space
        {"/quibex/id/0", {}, cmd(K::Clip, "ID:000")},
        {"/quibex/id/12/more", {{std::string("ignored")}}, cmd(K::Clip, "ID:012")},
        {"/quibex/evn/001", {}, cmd(K::Event, "EVN:001")},
        {"/quibex/gng/2", {}, cmd(K::Gang, "GNG:002")},
        {"/quibex/prj/2/activate", {}, cmd(K::Project, "PRJ:002")},
        {"/quibex/prj/activate", {{std::int32_t{2}}}, cmd(K::Project, "PRJ:002")},
        {"/quibex/project/activate", {{std::string("prj 3")}}, cmd(K::Project, "PRJ:003")},
        {"/quibex/trigger", {{true}, {std::int32_t{12}}}, cmd(K::Clip, "ID:012")},
        {"/quibex/trigger", {{OscArgument::Nil{}}, {OscArray{{std::int32_t{1}}}}, {std::int64_t{9}}}, cmd(K::Clip, "ID:009")},
        {"/quibex/trigger", {}, std::nullopt},
        {"/quibex/trigger", {blob}, std::nullopt},
        {"/quibex/trigger", {{std::string("id 5")}}, cmd(K::Clip, "ID:005")},
        {"/quibex/trigger", {{3.7f}}, cmd(K::Clip, "ID:003")},
        {"/quibex/trigger", {{9.99}}, cmd(K::Clip, "ID:009")},
        {"/quibex/trigger", {{std::int32_t{-2}}}, std::nullopt},
        {"/quibex/trigger", {{OscArgument::Symbol{"5"}}}, std::nullopt},
        {"/quibex/clip/trigger", {{std::int32_t{4}}}, cmd(K::Clip, "ID:004")},
        {"/quibex/event", {{std::string("")}}, cmd(K::Event, "EVN:000")},
        {"/quibex/trigger/event", {{std::string("evn 1")}}, cmd(K::Event, "EVN:001")},
        {"/quibex/event", {{std::string("GNG:002")}}, std::nullopt},
        {"/quibex/gang/trigger", {{std::int32_t{2}}}, cmd(K::Gang, "GNG:002")},
        {"/quibex/trigge", {{std::int32_t{1}}}, std::nullopt},
        {"/quibex/triggers", {{std::int32_t{1}}}, std::nullopt},
        {"/quibex/stop_alll", {}, std::nullopt},
        {"/quibex/id", {{std::int32_t{1}}}, std::nullopt},
        {"/quibex/id/x", {}, std::nullopt},
        {"/other/id/1", {}, std::nullopt},
        {"/", {}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(command(c.address, c.args), c.want) << c.address;
}

// The number in a direct address is a whole segment: characters after its digits make the
// address no command at all, never a command for the number they start with.
TEST(OscCommands, DirectAddressesMatchWholeSegments) {
    using K = OscCommandKind;
    auto cmd = [](K kind, const char* ref) { return std::optional<OscCommand>(OscCommand{kind, ref}); };
    // Further segments after the number do no harm, so 001/abc still means ID:001 while 001abc
    // means nothing. The em space counts as a blank only at the ends of an address; inside a
    // segment it spoils the number.
    const std::vector<std::pair<std::string, std::optional<OscCommand>>> cases = {
        {"/quibex/id/001abc", std::nullopt},
        {"/quibex/id/001x/more", std::nullopt},
        {"/quibex/id/1.5", std::nullopt},
        {"/quibex/id/1-2", std::nullopt},
        {"/quibex/id/1 2", std::nullopt},
        {"/quibex/id/1,2", std::nullopt},
        {"/quibex/id/1;", std::nullopt},
        {"/quibex/id/7\xE2\x80\x83x", std::nullopt},
        {"/quibex/id/1\t2", std::nullopt},
        {"/quibex/id/1*", std::nullopt},
        {"/quibex/prj/2activate", std::nullopt},
        {"/quibex/evn/000x", std::nullopt},
        {"/quibex/gng/3g", std::nullopt},
        {"/quibex/id/001", cmd(K::Clip, "ID:001")},
        {"/quibex/id/001/", cmd(K::Clip, "ID:001")},
        {"/quibex/id/001/abc", cmd(K::Clip, "ID:001")},
        {"/quibex/prj/2/activate", cmd(K::Project, "PRJ:002")},
        {"/quibex/evn/000", cmd(K::Event, "EVN:000")},
        {"/quibex/gng/3", cmd(K::Gang, "GNG:003")},
    };
    for (const auto& [address, want] : cases) EXPECT_EQ(command(address), want) << address;
}

TEST(OscCommands, NormalisesAddresses) {
    // Blanks at the ends and all trailing slashes go, but an address made of slashes alone keeps
    // one and never becomes empty.
    EXPECT_EQ(normalise_osc_address(" /Quibex/ID/7// "), "/quibex/id/7");
    EXPECT_EQ(normalise_osc_address("///"), "/");
    EXPECT_EQ(normalise_osc_address("/\xC3\x89/"), "/\xC3\x89");  // only ASCII is lower-cased
}

// Nested bundles are walked in place, so the gang comes between the clip and the stop. The unknown
// address in the inner bundle adds no entry and does not hold up the rest, and a time tag with all
// bits set does not delay or drop anything.
TEST(OscCommands, BundleCommandsComeInOrderWhateverTheTimeTag) {
    const auto bytes = bundle_head(0xFFFFFFFFFFFFFFFFull)
                           .element(Bytes{}.str("/quibex/id/1"))
                           .element(bundle_head().element(Bytes{}.str("/quibex/nothing")).element(Bytes{}.str("/quibex/gng/3")))
                           .element(Bytes{}.str("/quibex/stop_all"));
    const auto commands = osc_commands_for_packet(decode_ok(bytes));
    EXPECT_EQ(commands, (std::vector<OscCommand>{{OscCommandKind::Clip, "ID:001"},
                                                 {OscCommandKind::Gang, "GNG:003"},
                                                 {OscCommandKind::Event, "EVN:000"}}));
}

TEST(OscCommands, Capabilities) {
    const auto caps = osc_capabilities("0.0.0.0:9000", {7, "PRJ:002", "Show \"A\""});
    // The raw strings need the delimiter j because the text itself contains a closing bracket
    // followed by a quote, as after "ID ref", which would end a plain raw string. The quotes in
    // the project name must come out escaped.
    EXPECT_EQ(caps.dump(),
              R"j({"enabled":true,"transport":"udp","bind":"0.0.0.0:9000","addresses":{"clip_direct":"/quibex/id/{nnn}",)j"
              R"j("project_direct":"/quibex/prj/{nnn}","event_direct":"/quibex/evn/{nnn}","gang_direct":"/quibex/gng/{nnn}",)j"
              R"j("trigger_with_arg":"/quibex/trigger (arg: ID ref)","project_with_arg":"/quibex/project/activate (arg: PRJ ref)",)j"
              R"j("event_with_arg":"/quibex/event (arg: EVN ref)","gang_with_arg":"/quibex/gang/trigger (arg: GNG ref)",)j"
              R"j("stop_all":"/quibex/stop_all"},"examples":{"clip":"/quibex/id/001 -> ID:001","project":"/quibex/prj/001 -> PRJ:001",)j"
              R"j("event_stop_all":"/quibex/evn/000 -> EVN:000","event_stop_gang":"/quibex/evn/001 stops playback of gang GNG:001",)j"
              R"j("gang":"/quibex/gng/001 -> GNG:001"},"active_project":{"id":7,"ref":"PRJ:002","name":"Show \"A\""}})j");
}

// Datagrams from liblo's oscsend arrive on a socket of our own and decode as sent.
class OscSendPeer : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, but TearDown still runs, with no
        // socket opened yet.
        if (access("/usr/bin/oscsend", X_OK) != 0) GTEST_SKIP() << "oscsend (liblo-tools) is not installed";
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(fd_, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system pick a free port, so parallel runs do not collide. getsockname()
        // below then tells which one it was.
        addr.sin_port = 0;
        ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        socklen_t len = sizeof addr;
        ASSERT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        port_ = std::to_string(ntohs(addr.sin_port));
        // Without this limit of five seconds a datagram that never arrives would make recv() block
        // for good.
        timeval tv{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    void TearDown() override {
        if (fd_ >= 0) close(fd_);
    }

    // The arguments are those of oscsend after host and port: the address, the type tags, then the
    // values as text. The socket is bound before the child starts, so the datagram waits in its
    // queue and can be read after the child has ended.
    OscPacket send_and_receive(std::vector<std::string> args) {
        std::vector<std::string> argv_s = {"oscsend", "127.0.0.1", port_};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers lead into argv_s, which must be complete by now and must not change until
        // the child is started, since growing the vector would move the strings. The null pointer
        // added after the loop marks the end of the list for posix_spawn.
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        EXPECT_EQ(posix_spawn(&pid, "/usr/bin/oscsend", nullptr, nullptr, argv.data(), environ), 0);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        std::vector<std::uint8_t> buf(2048);
        const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
        // A timeout gives -1, and this has to be caught before the resize, where the cast would
        // turn it into a huge size.
        if (n <= 0) {
            ADD_FAILURE() << "no datagram arrived";
            return {};
        }
        buf.resize(static_cast<std::size_t>(n));
        auto result = decode_osc_packet(buf);
        if (auto* err = std::get_if<OscError>(&result)) {
            ADD_FAILURE() << err->message();
            return {};
        }
        return std::get<OscPacket>(result);
    }

    // -1 means that no socket is open, which TearDown checks before closing.
    int fd_ = -1;
    std::string port_;
};

TEST_F(OscSendPeer, MessagesDecodeAsSent) {
    auto msg = as_message(send_and_receive({"/quibex/trigger", "TsihfdScmFNI", "id 5", "-3", "1234567890123", "2.5",
                                            "-0.125", "sym", "q", "00904064"}));
    EXPECT_EQ(msg.address, "/quibex/trigger");
    const std::vector<OscArgument> want = {
        {true},
        {std::string("id 5")},
        {std::int32_t{-3}},
        {std::int64_t{1234567890123}},
        {2.5f},
        {-0.125},
        {OscArgument::Symbol{"sym"}},
        {OscArgument::Char{'q'}},
        {OscMidi{{0x00, 0x90, 0x40, 0x64}}},
        {false},
        {OscArgument::Nil{}},
        {OscArgument::Infinitum{}},
    };
    EXPECT_EQ(msg.args, want);
    // The leading true cannot name a clip, so the text "id 5" after it decides.
    EXPECT_EQ(osc_command_for_message(msg), (OscCommand{OscCommandKind::Clip, "ID:005"}));

    // Sent without type tags or values; the upper case and the trailing slash are left to the
    // command lookup to normalise.
    msg = as_message(send_and_receive({"/QUIBEX/GNG/12/"}));
    EXPECT_EQ(osc_command_for_message(msg), (OscCommand{OscCommandKind::Gang, "GNG:012"}));
}

}  // namespace
