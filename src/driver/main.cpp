#include "base.h"
#include "driver.h"

#include <cstdlib>
#include <ctime>

int main(int argc, char** argv) {
    const clock_t start = clock();
    install_process_defaults();
    RunSettings settings = parse_command_line(argc, argv);
    return run(settings, start);
}
