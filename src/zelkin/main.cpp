#include "zelkin.h"

#include "base.h"

#include <csignal>
#include <new>
#include <stdexcept>

int main(int argc, char** argv) {
    install_process_defaults();
    remove_results_on_interrupt();
    // A closed pipe on standard output is reported as a write error (EPIPE).
    std::signal(SIGPIPE, SIG_IGN);
    set_memory_use("the vectors");
    try {
        run(parse_command_line(argc, argv));
    } catch (const std::bad_alloc&) {
        die_out_of_memory();
    } catch (const std::length_error&) {
        die_out_of_memory();
    }
    return 0;
}
