#pragma once

// Triggers by reference, as the remote controls send them (a clip, an event, a gang, a
// project), and play by keyboard shortcut.

#include <string>

#include "velko_quibex/commands/command_base.hpp"

namespace velko_quibex::commands {

// ---- references and shortcut play --------------------------------------------------------------
// Answers with the slot as the trigger left it: the start it set off (its file opened off the
// lock) is waited for, unless the caller has no answer to give, until it is in or the state
// gives it up: once its thread has been blocked on the file past the start's bound ("Nothing to
// play: the audio file of <ref> cannot be read: the storage does not answer"), or whatever holds
// it once the start's ceiling has passed, a little over 3 s ("Nothing to play: <ref> was not
// ready to play within 3000 ms"). A reference
// with a sign or a stray character ("ID:-1") is "Invalid clip reference".
// A start that finds its output unable to play (no stream, or one that stopped asking for
// audio) opens nothing and is answered "no audio output is open for output A"; a caller with
// no answer to give (`wait_for_start` false for a clip, `answered` false otherwise) has the
// page told instead.
Outcome<ButtonInfo> trigger_clip_ref_with_source(const StateHandle& h, const std::string& reference,
                                                 TriggerSource source, bool wait_for_start = true);
Done trigger_event_ref_with_source(const StateHandle& h, const std::string& reference, TriggerSource source,
                                   bool answered = true);
Done trigger_gang_ref(const StateHandle& h, const std::string& reference, bool answered = true);
Outcome<SessionInfo> switch_project_ref(const StateHandle& h, const std::string& reference);
bool play_by_shortcut(const StateHandle& h, const std::string& key);

}  // namespace velko_quibex::commands
