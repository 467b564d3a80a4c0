#include "zelkin.h"

#include "base.h"

#include <csignal>

int main(int argc, char** argv) {
    install_process_defaults();
    // A closed pipe on standard output is reported as a write error (EPIPE).
    std::signal(SIGPIPE, SIG_IGN);
    run(parse_command_line(argc, argv));
    return 0;
}
