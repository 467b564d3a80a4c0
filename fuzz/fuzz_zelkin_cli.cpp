// zelkin's parse_command_line on an argument list made from the input, cut
// at its zero bytes. An argument that begins with "-h" or "-v", and
// --help and --version, end the process with status 0 through exit, which a
// fuzz target cannot survive, so such arguments are dropped; everything
// else is parsed as given.
#include "fuzz_common.h"
#include "zelkin.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t length) {
    std::vector<std::string> args{"zelkin"};
    const std::string_view input(reinterpret_cast<const char*>(bytes), length);
    if (length > 0) {
        for (size_t at = 0; at <= input.size();) {
            size_t end = input.find('\0', at);
            if (end == std::string_view::npos) end = input.size();
            std::string arg(input.substr(at, end - at));
            if (arg.rfind("-h", 0) != 0 && arg.rfind("-v", 0) != 0 && arg != "--help" && arg != "--version")
                args.push_back(std::move(arg));
            at = end + 1;
        }
    }
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);

    ZelkinSettings s;
    std::string message;
    if (!fuzz::guarded([&] { s = parse_command_line(static_cast<int>(args.size()), argv.data()); }, &message)) {
        // Every refusal ends with the usage text, but for a second operation:
        // one message naming both options.
        const std::string usage = usage_text();
        const std::string one_operation = ": zelkin performs one operation at a time\n";
        FUZZ_CHECK((message.size() >= usage.size() &&
                    message.compare(message.size() - usage.size(), std::string::npos, usage) == 0) ||
                   (message.rfind("Error, -", 0) == 0 && message.size() >= one_operation.size() &&
                    message.compare(message.size() - one_operation.size(), std::string::npos, one_operation) == 0));
        return 0;
    }
    // The two paths are arguments that do not begin with '-' (an empty
    // argument counts as a path).
    FUZZ_CHECK(s.file1.empty() || s.file1[0] != '-');
    FUZZ_CHECK(s.output.empty() || s.output[0] != '-');
    FUZZ_CHECK(s.output.empty() || !s.file1.empty());
    return 0;
}
