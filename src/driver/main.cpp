/*
 * Sets up the process, then parses the command line and runs it.
 */
#include "base.h"
#include "driver.h"

#include <cstdlib>
#include <ctime>
#include <new>
#include <stdexcept>

int main(int argc, char** argv) {
    const clock_t start = clock();
    install_process_defaults();
    remove_results_on_interrupt();
    try {
        RunSettings settings = parse_command_line(argc, argv);
        return run(settings, start);
    } catch (const std::bad_alloc&) {
        die_out_of_memory();
    } catch (const std::length_error&) {
        // A container asked to exceed its maximum size counts as memory exhaustion too.
        die_out_of_memory();
    }
}
