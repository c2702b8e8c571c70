#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2 || std::string(argv[1]) == "--help") {
        std::puts("usage: quibex-probe <command> ...");
        return argc < 2 ? 2 : 0;
    }
    return 2;
}
