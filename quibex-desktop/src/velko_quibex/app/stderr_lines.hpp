#pragma once

// Standard error in whole lines. Many threads write diagnostics with `std::cerr << a << b`,
// and an unbuffered stream writes each piece on its own, so two threads' lines could cut into
// each other mid-line. The program routes std::cerr through a buffer of each thread's own
// that hands the sink one complete line per write.

#include <functional>
#include <streambuf>
#include <string>
#include <string_view>

namespace velko_quibex::app {

class LineBuffer final : public std::streambuf {
public:
    // `sink` receives each finished line, its line break included, in one call.
    explicit LineBuffer(std::function<void(std::string_view)> sink);

protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

private:
    std::string& pending();
    void emit_lines();

    std::function<void(std::string_view)> sink_;
};

// Routes std::cerr through a LineBuffer that writes each line to file descriptor 2 with one
// write. Idempotent.
void install_stderr_lines();

}  // namespace velko_quibex::app
