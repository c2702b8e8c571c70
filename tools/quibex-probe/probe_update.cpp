// quibex-probe update-check / update-install: the updater run from the command line, each
// message printed as one JSON line, for tests and for support.
//   update-check --endpoint URL... --current-version V --exe PATH [--ca-file F] [--pubkey B64]
//   update-install (the same arguments): the check, then, when it found an update, the
//   installation's events.
#include <cstdio>

#include "probe.hpp"
#include "quibex_json/value.hpp"
#include "zo_vank_core/updater.hpp"

namespace {

using quibex_json::Value;
namespace updater = zo_vank_core::updater;

// Reads the arguments as pairs. Repeated --endpoint values add up in the order given, while for
// the other options the last one wins. An unknown name or a name without a value returns false,
// which run reports as -1.
bool parse_config(const quibex_probe::Args& args, updater::UpdaterConfig& c) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i + 1 >= args.size()) return false;
        const std::string& k = args[i];
        const std::string& v = args[++i];
        if (k == "--endpoint") c.endpoints.push_back(v);
        else if (k == "--current-version") c.current_version = v;
        else if (k == "--exe") c.executable = v;
        else if (k == "--ca-file") c.ca_file = v;
        else if (k == "--pubkey") c.pubkey = v;
        else return false;
    }
    // Only the version and the executable are required here; the remaining fields may stay at
    // their defaults.
    return !c.current_version.empty() && c.executable.has_value();
}

// Flushes after each line so that a reader on a pipe sees installation events as they happen.
void print(const Value& v) {
    const std::string line = v.dump();
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The object has one of three shapes: "error" with a text, "update" with an empty value when there
// is nothing newer, or "update" with the details. An error is tested first and hides the rest.
Value check_json(const updater::UpdateCheckResult& r) {
    Value v = Value::object();
    if (r.error) {
        v.set("error", *r.error);
    } else if (!r.update) {
        v.set("update", Value());
    } else {
        Value u = Value::object();
        u.set("version", r.update->version);
        // Absent details keep their key with an empty value, so readers find the same keys each
        // time.
        u.set("pub_date", r.update->pub_date ? Value(*r.update->pub_date) : Value());
        u.set("notes", r.update->notes ? Value(*r.update->notes) : Value());
        u.set("url", r.update->update.download_url);
        u.set("install_folder", r.update->update.bundle_path.string());
        v.set("update", u);
    }
    return v;
}

// Readers tell the two kinds of event apart by their keys: "finished" appears only on the closing
// event, and "phase" only on progress. "finished" is true after a failure too; "error" carries the
// outcome.
Value event_json(const updater::UpdateInstallEvent& e) {
    Value v = Value::object();
    if (e.kind == updater::UpdateInstallEvent::Kind::Finished) {
        v.set("finished", true);
        v.set("error", e.error ? Value(*e.error) : Value());
        return v;
    }
    // Indexed by the numeric value of the phase, so the order must match the enum, and a phase
    // added there needs an entry here.
    static const char* phases[] = {"Preparing", "Downloading", "Verifying", "Installing"};
    v.set("phase", phases[static_cast<int>(e.progress.phase)]);
    v.set("downloaded", static_cast<std::uint64_t>(e.progress.downloaded));
    v.set("total", e.progress.total ? Value(static_cast<std::uint64_t>(*e.progress.total)) : Value());
    return v;
}

// Both commands check and print the result; only install goes further, and only when an update was
// found. Finding none is a success and returns 0.
int run(const quibex_probe::Args& args, bool install) {
    updater::UpdaterConfig c;
    if (!parse_config(args, c)) return -1;
    const auto result = updater::check_for_update(c);
    print(check_json(result));
    if (!install || !result.update) return result.error ? 1 : 0;
    std::optional<std::string> error;
    // The callback keeps the error of the Finished event for the exit code. It writes to a local
    // by reference, so this relies on the events arriving before install_update returns.
    updater::install_update(*result.update, [&](const updater::UpdateInstallEvent& e) {
        if (e.kind == updater::UpdateInstallEvent::Kind::Finished) error = e.error;
        print(event_json(e));
    });
    return error ? 1 : 0;
}

}  // namespace

QUIBEX_PROBE_COMMAND("update-check",
                     "update-check --endpoint URL [--endpoint URL]... --current-version V --exe PATH [--ca-file F]",
                     [](const quibex_probe::Args& a) { return run(a, false); });
QUIBEX_PROBE_COMMAND("update-install",
                     "update-install --endpoint URL... --current-version V --exe PATH --pubkey B64 [--ca-file F]",
                     [](const quibex_probe::Args& a) { return run(a, true); });
