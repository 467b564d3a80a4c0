// morvane's parse_command_line on an argument list made from the input, cut
// at its zero bytes. -h and -v end the process with status 0 through exit,
// which a fuzz target cannot survive, so exact "-h" and "-v" arguments are
// dropped from the list; everything else is parsed as given.
#include "driver.h"
#include "fuzz_common.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t length) {
    std::vector<std::string> args{"morvane"};
    const std::string_view input(reinterpret_cast<const char*>(bytes), length);
    for (size_t at = 0; at <= input.size();) {
        size_t end = input.find('\0', at);
        if (end == std::string_view::npos) end = input.size();
        std::string arg(input.substr(at, end - at));
        if (arg != "-h" && arg != "-v") args.push_back(std::move(arg));
        at = end + 1;
    }
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);

    RunSettings s;
    std::string message;
    if (!fuzz::guarded([&] { s = parse_command_line(static_cast<int>(args.size()), argv.data()); }, &message)) {
        // Every refusal ends with the usage text.
        FUZZ_CHECK(message.size() >= usage_text().size() &&
                   message.compare(message.size() - usage_text().size(), std::string::npos, usage_text()) == 0);
        return 0;
    }
    FUZZ_CHECK(!s.files_a.empty() && !s.files_b.empty());
    FUZZ_CHECK(s.k >= 4);
    FUZZ_CHECK(s.max_kmers_in_bds == max_kmers_for_k(s.k));
    // Every file named is a path part of some -a or -b argument.
    for (const auto* files : {&s.files_a, &s.files_b})
        for (const auto& [path, bv] : *files) FUZZ_CHECK(path.find(',') == std::string::npos);
    return 0;
}
