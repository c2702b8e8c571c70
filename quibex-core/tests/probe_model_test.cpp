// Runs the built quibex-probe for the MIDI, reference and duration commands and checks its
// exact output.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// The code stays -1 when the pipe cannot be made or the probe is ended by a signal. No case
// expects -1, so both show up as failures.
struct Result {
    int exit_code = -1;
    std::string out;
};

// Starts the probe with an argument vector (no shell) and collects its standard output.
Result run_probe(const std::vector<std::string>& args) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fds[1], STDOUT_FILENO);
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) dup2(devnull, STDERR_FILENO);
        // With the originals closed, the child holds the write end only as its standard output, so
        // the parent sees end of file once the child exits.
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        std::vector<char*> argv;
        std::string prog = QUIBEX_PROBE_PATH;
        argv.push_back(prog.data());
        // execv wants writable char pointers, so the arguments are copied; prog and copy must stay
        // alive until the call, since argv only points into them.
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(prog.c_str(), argv.data());
        // Reached only if execv fails. _exit skips the exit handlers and stdio buffers inherited
        // from the test process; 127 is the shell's code for a command not found.
        _exit(127);
    }
    // Must come before the read loop: while the parent holds a write end, read would never report
    // end of file. The wait comes after the loop, as a child blocked on a full pipe would never
    // exit.
    close(pipe_fds[1]);
    Result r;
    char buf[4096];
    ssize_t n;
    while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char* out;
};

// The argument line goes into both messages because many cases share one loop.
void check(const Case& c) {
    Result r = run_probe(c.args);
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(r.exit_code, c.exit_code) << line;
    EXPECT_EQ(r.out, c.out) << line;
}

TEST(ProbeModel, Midi) {
    // Bytes are hexadecimal. Data without a status byte reuses the last one, so 3E 64 is a second
    // NoteOn; velocity 0 turns into NoteOff. F8 may fall inside a message, while F1 and F0 end the
    // reuse, so the 3C 64 after them gives nothing.
    const Case cases[] = {
        {{"midi", "90", "3C", "64"}, 0, "NoteOn { channel: 0, note: 60, velocity: 100 }\n"},
        {{"midi", "0x90", "0x3c", "0x64", "3E", "64"},
         0,
         "NoteOn { channel: 0, note: 60, velocity: 100 }\nNoteOn { channel: 0, note: 62, velocity: 100 }\n"},
        {{"midi", "93", "3C", "00", "B1", "07", "7F", "C2", "05", "06"},
         0,
         "NoteOff { channel: 3, note: 60, velocity: 0 }\nCc { channel: 1, number: 7, value: 127 }\n"
         "ProgramChange { channel: 2, number: 5 }\nProgramChange { channel: 2, number: 6 }\n"},
        {{"midi", "90", "F8", "3C", "64", "F1", "3C", "64"}, 0, "NoteOn { channel: 0, note: 60, velocity: 100 }\n"},
        {{"midi", "F0", "7E", "01", "F7", "3C", "64"}, 0, ""},
        {{"midi"}, 0, ""},
        {{"midi", "90", "zz"}, 2, ""},
        {{"midi", "100"}, 2, ""},
    };
    for (const auto& c : cases) check(c);
}

TEST(ProbeModel, Ref) {
    // Text that is no reference is an answer, "none" with status 0; only a missing argument gives
    // 2. Number 0 is accepted for events but not for clips, and 2^64 does not fit.
    const Case cases[] = {
        {{"ref", "ID:007"}, 0, "clip 7\n"},
        {{"ref", "id 5"}, 0, "clip 5\n"},
        {{"ref", "5"}, 0, "clip 5\n"},
        {{"ref", "GNG:012"}, 0, "gang 12\n"},
        {{"ref", "prj-3"}, 0, "project 3\n"},
        {{"ref", "EVN:000"}, 0, "event 0\n"},
        {{"ref", "evn 7"}, 0, "event 7\n"},
        {{"ref", "EVN"}, 0, "none\n"},
        {{"ref", "ID:0"}, 0, "none\n"},
        {{"ref", "IDID5"}, 0, "none\n"},
        {{"ref", ""}, 0, "none\n"},
        {{"ref", "ID:18446744073709551616"}, 0, "none\n"},
        {{"ref"}, 2, ""},
    };
    for (const auto& c : cases) check(c);
}

TEST(ProbeModel, Duration) {
    // 3723456 ms is 62 min 3.456 s: minutes do not roll over into hours. Shorter forms cut digits
    // instead of rounding, so .456 gives .45 and 999 ms gives .9. The largest 64-bit value works,
    // and one more is refused with status 2.
    const Case cases[] = {
        {{"duration", "3723456", "Milliseconds"}, 0, "62:03.456\n"},
        {{"duration", "3723456", "Hundredths"}, 0, "62:03.45\n"},
        {{"duration", "3723456", "Tenths"}, 0, "62:03.4\n"},
        {{"duration", "0", "Milliseconds"}, 0, "00:00.000\n"},
        {{"duration", "999", "Tenths"}, 0, "00:00.9\n"},
        {{"duration", "18446744073709551615", "Milliseconds"}, 0, "307445734561825:51.615\n"},
        {{"duration", "18446744073709551616", "Milliseconds"}, 2, ""},
        {{"duration", "-1", "Tenths"}, 2, ""},
        {{"duration", "5", "tenths"}, 2, ""},
        {{"duration", "5"}, 2, ""},
    };
    for (const auto& c : cases) check(c);
}

}  // namespace
