/*
 * Round-trips stored records by name: the name picks a function from a fixed table, which parses
 * the text into the matching type and serialises that value again. The list of names is built from
 * the same table, so a listed name can also be rewritten. A new record needs one table row and a
 * type that the quibex_json codec can read and write.
 */
#include "quibex_core/records.hpp"

#include <functional>
#include <stdexcept>
#include <utility>

#include "quibex_core/audit.hpp"
#include "quibex_core/button/button_data.hpp"
#include "quibex_core/button/editor.hpp"
#include "quibex_core/button/event_chain.hpp"
#include "quibex_core/button/gang.hpp"
#include "quibex_core/button/session_data.hpp"
#include "quibex_core/button/timecode_cue.hpp"
#include "quibex_core/global_settings.hpp"
#include "quibex_json/codec.hpp"
#include "quibex_core/layout.hpp"
#include "quibex_core/midi.hpp"
#include "quibex_core/playlist.hpp"
#include "quibex_core/vocal_removal/stem_metadata.hpp"

namespace quibex_core {
namespace {

using Rewrite = std::string (*)(std::string_view, quibex_json::Layout);

// The output is built from the parsed T alone, so nothing of the input's own spacing survives;
// `layout` decides it.
template <class T>
std::string rewrite(std::string_view text, quibex_json::Layout layout) {
    return quibex_json::to_json(quibex_json::from_json<T>(text), layout);
}

// Built on the first call and shared afterwards. The keys view string literals, so they stay valid
// for the whole run.
const std::vector<std::pair<std::string_view, Rewrite>>& table() {
    static const std::vector<std::pair<std::string_view, Rewrite>> t = {
        {"SessionData", rewrite<button::SessionData>},
        {"ButtonData", rewrite<button::ButtonData>},
        {"ClipPlaybackEditor", rewrite<button::ClipPlaybackEditor>},
        {"LoopBlock", rewrite<button::LoopBlock>},
        {"SkipBlock", rewrite<button::SkipBlock>},
        {"ButtonEventChain", rewrite<button::ButtonEventChain>},
        {"EventRule", rewrite<button::EventRule>},
        {"GangData", rewrite<button::GangData>},
        {"GangMember", rewrite<button::GangMember>},
        {"PlaylistData", rewrite<playlist::PlaylistData>},
        {"CustomLayout", rewrite<layout::CustomLayout>},
        {"TimecodeCue", rewrite<button::TimecodeCue>},
        {"MidiMapping", rewrite<midi::MidiMapping>},
        {"AuditLogEntry", rewrite<audit::AuditLogEntry>},
        {"StemMetadata", rewrite<vocal_removal::StemMetadata>},
        {"GlobalSettings", rewrite<global_settings::GlobalSettings>},
    };
    return t;
}

}  // namespace

const std::vector<std::string_view>& record_names() {
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> n;
        for (const auto& [name, fn] : table()) n.push_back(name);
        return n;
    }();
    return names;
}

// The name must match a key exactly, case included; an empty or unlisted one ends at the throw.
// Read and write errors pass through to the caller.
std::string rewrite_record(std::string_view name, std::string_view text, quibex_json::Layout layout) {
    for (const auto& [n, fn] : table()) {
        if (n == name) return fn(text, layout);
    }
    throw std::invalid_argument("unknown record " + std::string(name));
}

}  // namespace quibex_core
