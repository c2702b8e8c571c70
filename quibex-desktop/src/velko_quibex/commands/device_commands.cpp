// Device listing, output routing and the missing-device check. Enumerating devices is a slow
// platform call, so it never runs under the state lock: the lock is held only to copy names
// out (and, for the routing setters, for the whole reopen, so no pass sees half a routing).
#include <algorithm>
#include <iostream>
#include <set>
#include <system_error>

#include "velko_quibex/commands/commands.hpp"

namespace velko_quibex::commands {

namespace qab = quibex_core::audio_backend;
namespace qg = quibex_core::global_settings;
namespace fs = std::filesystem;
using quibex_json::Value;

// Takes a bare id as well as a host's own, so get_audio_devices can label an entry through the id
// "null" when there is no host.
std::string format_host_name(std::string_view host_id) { return qab::host_display_name(host_id); }

namespace {

std::string host_label(const qab::AudioHost& host) { return format_host_name(host.id()); }

// A host without a default output and a default whose name cannot be read both give nullopt;
// output_devices then marks no entry as the default.
std::optional<std::string> default_output_name(qab::AudioHost& host) {
    auto dev = host.default_output_device();
    if (!dev) return std::nullopt;
    auto n = dev->name();
    if (!n) return std::nullopt;
    return n.value();
}

// One entry per readable output device, in the host's order.
std::vector<DeviceInfo> output_devices(qab::AudioHost& host) {
    const auto def = default_output_name(host);
    std::vector<DeviceInfo> out;
    // A listing that fails gives an empty list rather than an error, so callers cannot tell it
    // from a host without devices.
    auto list = host.devices();
    if (!list) return out;
    for (const auto& d : list.value()) {
        if (!d || !d->supports_output()) continue;
        auto n = d->name();
        if (!n) continue;
        DeviceInfo info;
        info.name = n.value();
        info.host_name = host_label(host);
        // The widest configuration counts: with configurations of 2, 8 and 6 channels the answer
        // is 8. When none can be read the device is still listed, only without a channel count.
        if (auto cfgs = d->supported_output_configs(); cfgs && !cfgs.value().empty()) {
            std::uint16_t best = 0;
            for (const auto& c : cfgs.value()) best = std::max(best, c.channels);
            info.max_channels = best;
        }
        // The match is by name alone, so two devices that share the default's name are both
        // marked.
        info.is_default = def && *def == info.name;
        out.push_back(std::move(info));
    }
    return out;
}

// Byte order: std::string compares as unsigned bytes, a prefix first.
void sort_by_host_then_name(std::vector<DeviceInfo>& list) {
    // A stable sort, so devices equal in both host and name keep the order in which the host gave
    // them.
    std::stable_sort(list.begin(), list.end(), [](const DeviceInfo& a, const DeviceInfo& b) {
        if (a.host_name != b.host_name) return a.host_name < b.host_name;
        return a.name < b.name;
    });
}

// The lock lasts only for this one expression. The caller gets shared ownership of the host, which
// keeps it alive while the caller enumerates without the lock.
std::shared_ptr<qab::AudioHost> host_of(const StateHandle& h) { return h.lock()->host; }

}  // namespace

// Needs the state lock held by the caller. A chosen device that does not open falls through to the
// default output, so the session can still be heard; without a host the answer is nullopt.
std::optional<qab::OutputStreamPtr> open_main(AppState& s) {
    if (!s.host) return std::nullopt;
    const auto ms = s.settings.audio_buffer_ms;
    if (s.selected_device_name && !s.selected_device_name->empty())
        if (auto st = qab::open_named_stream(*s.host, *s.selected_device_name, ms)) return st;
    return qab::open_default_stream(*s.host, ms);
}

// Ends every playing clip at once: a routing change takes their mixers away.
void stop_all_playing(AppState& s) {
    // Each sink is stopped before the list lets go of its clip; a clip without a sink is simply
    // dropped.
    for (auto& c : s.cart_a)
        if (c.state.sink) c.state.sink->stop();
    s.cart_a.clear();
    // Only the inner lists are emptied. The outer container keeps its size, so indexes into it
    // stay valid.
    for (auto& l : s.exclusive_carts) {
        for (auto& c : l)
            if (c.state.sink) c.state.sink->stop();
        l.clear();
    }
}

namespace {

// Index 0 gives "A" and 11 gives "L".
std::string output_letter(std::size_t i) {
    std::string out;
    const char32_t cp = U'A' + static_cast<char32_t>(i);
    if (cp < 0x80) out.push_back(static_cast<char>(cp));
    else {  // beyond Z the letters run on in code-point order (never reached with 12 outputs)
        // Two-byte UTF-8: index 63 is code point 65 + 63 = 128, which becomes the bytes C2 80.
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return out;
}

}  // namespace

std::vector<DeviceInfo> get_audio_devices(const StateHandle& h) {
    std::vector<std::pair<std::string, std::size_t>> groups;
    std::shared_ptr<qab::AudioHost> host;
    {
        // Names and channel counts are copied out, and the host is shared, so the lock is free
        // again before the enumeration below.
        auto g = h.lock();
        host = g->host;
        if (g->audio_backend == qg::AudioBackend::MultiChannel)
            for (const auto& grp : g->multichannel_groups) groups.emplace_back(grp.device_name, grp.state.channels);
    }
    std::vector<DeviceInfo> out;
    if (host) out = output_devices(*host);
    // Devices of the multi-channel groups are added even when the host's listing leaves them out.
    // An output that the session has a group for therefore stays in the list, and
    // check_missing_devices does not report it.
    for (const auto& [name, channels] : groups) {
        // The search covers entries added by earlier rounds too, so two groups on one device yield
        // a single entry.
        const bool listed = std::any_of(out.begin(), out.end(), [&](const DeviceInfo& d) { return d.name == name; });
        if (listed) continue;
        DeviceInfo info;
        info.name = name;
        info.host_name = host ? host_label(*host) : format_host_name("null");
        info.max_channels = static_cast<std::uint16_t>(channels);
        out.push_back(std::move(info));
    }
    sort_by_host_then_name(out);
    return out;
}

// One host means one host name, so sorting by device name is enough here. Takes the host directly
// and touches no state, so it needs no lock.
std::vector<DeviceInfo> get_multichannel_devices(qab::AudioHost& host) {
    auto out = output_devices(host);
    std::stable_sort(out.begin(), out.end(), [](const DeviceInfo& a, const DeviceInfo& b) { return a.name < b.name; });
    return out;
}

// Fills in only the two names; the channel count and the default mark are output matters and stay
// as DeviceInfo starts them.
std::vector<DeviceInfo> get_audio_input_devices(qab::AudioHost& host) {
    std::vector<DeviceInfo> out;
    auto list = host.devices();
    if (!list) return out;
    for (const auto& d : list.value()) {
        if (!d || !d->supports_input()) continue;
        auto n = d->name();
        if (!n) continue;
        DeviceInfo info;
        info.name = n.value();
        info.host_name = host_label(host);
        out.push_back(std::move(info));
    }
    sort_by_host_then_name(out);
    return out;
}

std::vector<std::string> get_serial_ports(const fs::path& tty_class) {
    // A tty backed by a device (a "device" entry under its class folder) is a real port;
    // the virtual consoles and pseudo-terminals have none.
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a folder that is absent or cannot be opened gives an empty list instead
    // of an exception.
    fs::directory_iterator it(tty_class, ec);
    if (ec) return out;
    for (const auto& e : it) {
        std::error_code ec2;
        if (!fs::exists(e.path() / "device", ec2)) continue;
        out.push_back("/dev/" + e.path().filename().string());
    }
    // Directory order is unspecified, hence the sort. It goes by bytes: "/dev/ttyUSB10" comes
    // before "/dev/ttyUSB2".
    std::sort(out.begin(), out.end());
    return out;
}

void set_audio_backend(const StateHandle& h, const std::string& mode, std::optional<std::string> device) {
    auto g = h.lock();
    AppState& s = *g;
    stop_test_sound(s);
    stop_all_playing(s);
    // Any text other than "multi_channel" selects one device per output.
    const bool multi = mode == "multi_channel";
    s.audio_backend = multi ? qg::AudioBackend::MultiChannel : qg::AudioBackend::DevicePerOutput;
    s.asio_device_name = device;
    if (!multi) {
        s.rebuild_multichannel_streams();
        s.main_stream = open_main(s);
        std::vector<std::optional<qab::OutputStreamPtr>> streams;
        // Each name adds exactly one entry, empty where no device is chosen or there is no host,
        // so a stream's index stays its output's index. Unlike the main stream, a named output
        // that fails to open does not fall back to the default.
        for (const auto& name : s.cart_device_names) {
            if (name && s.host) streams.push_back(qab::open_named_stream(*s.host, *name, s.settings.audio_buffer_ms));
            else streams.emplace_back();
        }
        s.cart_streams = std::move(streams);
    } else {
        s.main_stream = open_main(s);
        // The clear matters: a resize alone would keep the per-output streams already open. What
        // remains is one empty entry per output.
        s.cart_streams.clear();
        s.cart_streams.resize(s.output_total());
        // The device choice only decides the log line; the rebuild below runs either way.
        if (device && !device->empty())
            std::cerr << "[quibex] opening multi-channel stream for " << *device << " (multi_channel)\n";
        else
            std::cerr << "[quibex] multi-channel mode selected but no device chosen; clearing stream\n";
        s.rebuild_multichannel_streams();
    }
    s.save_session();
}

void set_cart_asio_channel_offset(const StateHandle& h, std::size_t output, std::uint64_t offset) {
    auto g = h.lock();
    AppState& s = *g;
    stop_test_sound(s);
    const std::size_t count = s.output_total();
    // An output past the last one is ignored without an error; routing, playing clips and the
    // saved session stay as they are.
    if (output >= count) return;
    stop_all_playing(s);
    // Brings the list to one entry per output, with new entries at offset 0. With 12 outputs, a
    // list of 4 and output 6, entries 4 to 11 become 0 and then entry 6 takes the offset.
    s.cart_asio_channel_offsets.resize(count, std::optional<std::uint64_t>(0));
    s.cart_asio_channel_offsets[output] = offset;
    s.rebuild_multichannel_streams();
    s.save_session();
}

// Works on one snapshot of the choices, taken under the lock, and compares it with device lists
// read afterwards without it. A name that is chosen but not listed is reported under the label of
// the place that uses it.
std::vector<MissingDevice> check_missing_devices(const StateHandle& h, const Services& sv) {
    struct Copy {
        qg::AudioBackend backend;
        std::optional<std::string> selected, asio, ltc, mtc, midi;
        std::vector<std::optional<std::string>> carts, mc;
        std::uint8_t timecode_source;
        quibex_core::state::LtcInputMode ltc_mode;
        bool ltc_locked, mtc_locked;
    };
    const Copy c = [&] {
        auto g = h.lock();
        const AppState& s = *g;
        // Filled by position, so this order must follow the members of Copy; mtc_running lands in
        // mtc_locked.
        return Copy{s.audio_backend,         s.selected_device_name,    s.asio_device_name,
                    s.selected_ltc_device_name, s.selected_mtc_port_name, s.selected_midi_input_port,
                    s.cart_device_names,     s.cart_mc_device_names,    s.timecode_source,
                    s.ltc_input_mode,        s.ltc_locked,              s.mtc_running};
    }();
    const auto host = host_of(h);

    std::set<std::string> outputs;
    for (const auto& d : get_audio_devices(h)) outputs.insert(d.name);
    if (host)
        for (const auto& d : get_multichannel_devices(*host)) outputs.insert(d.name);

    std::vector<MissingDevice> out;
    // An unset or empty name means no choice and is not reported. A device chosen in several
    // places is reported once for each: missing from carts 0 and 2, it appears as "Cart A Output"
    // and "Cart C Output".
    auto check = [&out](const std::optional<std::string>& name, const std::set<std::string>& present,
                        std::string label) {
        if (name && !name->empty() && !present.count(*name)) out.push_back({std::move(label), *name});
    };
    if (c.backend == qg::AudioBackend::DevicePerOutput) {
        check(c.selected, outputs, "Audio Output");
        for (std::size_t i = 0; i < c.carts.size(); ++i) check(c.carts[i], outputs, "Cart " + output_letter(i) + " Output");
    } else {
        check(c.asio, outputs, "Multi-channel Output");
        for (std::size_t i = 0; i < c.mc.size(); ++i)
            check(c.mc[i], outputs, "Cart " + output_letter(i) + " Multi-channel Output");
        // The main output is checked in this mode too, because set_audio_backend opens it in both.
        check(c.selected, outputs, "Audio Output");
    }

    // The MIDI port list is read once, and only when some check needs it.
    std::optional<std::set<std::string>> midi_ports;
    auto midi = [&]() -> const std::set<std::string>& {
        if (!midi_ports) {
            // The set is created before the ports are read, so an empty port list also counts as
            // read and is not asked for again.
            midi_ports.emplace();
            if (sv.midi_input_ports)
                for (auto& p : sv.midi_input_ports()) midi_ports->insert(std::move(p));
        }
        return *midi_ports;
    };
    // An input that is already locked is not checked. Source 2 looks at the LTC choice and source
    // 1 at the MTC choice; with any other source neither is checked.
    if (c.timecode_source == 2 && !c.ltc_locked && c.ltc) {
        std::set<std::string> present;
        if (c.ltc_mode == quibex_core::state::LtcInputMode::Audio) {
            if (host)
                for (const auto& d : get_audio_input_devices(*host)) present.insert(d.name);
            check(c.ltc, present, "LTC Input");
        } else {
            // The service's port list takes precedence when there is one; otherwise the system's
            // own ports are read.
            for (auto& p : sv.serial_ports ? sv.serial_ports() : get_serial_ports()) present.insert(std::move(p));
            check(c.ltc, present, "LTC Serial Input");
        }
    } else if (c.timecode_source == 1 && !c.mtc_locked && c.mtc && sv.midi_input_ports) {
        check(c.mtc, midi(), "MTC Input");
    }
    // Checked whatever the timecode source is. Without a port service nothing can be compared, so
    // nothing is reported.
    if (c.midi && sv.midi_input_ports) check(c.midi, midi(), "MIDI Device");
    return out;
}

Value to_json(const DeviceInfo& d) {
    Value v = Value::object();
    v.set("name", d.name);
    v.set("host_name", d.host_name);
    // An unknown channel count goes out as an empty value, which keeps it apart from a count of 0.
    v.set("max_channels", d.max_channels ? Value(static_cast<unsigned>(*d.max_channels)) : Value());
    v.set("is_default", Value(d.is_default));
    return v;
}

Value to_json(const MissingDevice& d) {
    Value v = Value::object();
    v.set("label", d.label);
    v.set("name", d.name);
    return v;
}

}  // namespace velko_quibex::commands
