/*
 * Sets up process defaults and interrupt handling, then parses the command line and lets the mode
 * pick a plan, an extraction or a run, whose result becomes the exit status.
 */
#include "base.h"
#include "driver.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <stdexcept>

namespace {

int print_result(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const clock_t start = clock();
    install_process_defaults();
    remove_results_on_interrupt();
    try {
        RunSettings settings = parse_command_line(argc, argv);
        if (settings.mode == RunSettings::Mode::plan) return print_result(plan_json(settings));
        if (settings.mode == RunSettings::Mode::extract) return extract(settings);
        return run(settings, start);
    } catch (const std::bad_alloc&) {
        die_out_of_memory();
    } catch (const std::length_error&) {
        // A string or vector asked to grow past its maximum size ends like a failed allocation.
        die_out_of_memory();
    }
}
