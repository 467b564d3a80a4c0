#include "zelkin.h"

#include "base.h"

int main(int argc, char** argv) {
    install_process_defaults();
    run(parse_command_line(argc, argv));
    return 0;
}
