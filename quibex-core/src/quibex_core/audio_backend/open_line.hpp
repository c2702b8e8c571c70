#pragma once

#include <string>

namespace quibex_core::audio_backend {

// A line of a stream's open (its attempts and failures): written unless a QuietOpens
// (output_stream.hpp) lives on this thread, as while missing outputs are tried again.
void open_line(const std::string& line);

}  // namespace quibex_core::audio_backend
