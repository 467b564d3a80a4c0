// morvane's parse_command_line on an argument list made from the input, cut
// at its zero bytes. -h, -v, --help and --version end the process with
// status 0 through exit, which a fuzz target cannot survive, so those exact
// arguments are dropped from the list; everything else is parsed as given.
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
        if (arg != "-h" && arg != "-v" && arg != "--help" && arg != "--version") args.push_back(std::move(arg));
        at = end + 1;
    }
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);

    RunSettings s;
    std::string message;
    if (!fuzz::guarded([&] { s = parse_command_line(static_cast<int>(args.size()), argv.data()); }, &message)) {
        // Every refusal ends with the usage text, but for a value that an
        // option cannot take: one line naming the option and quoting the value
        // as given (a value may itself hold a line feed).
        const bool with_usage =
            message.size() >= usage_text().size() &&
            message.compare(message.size() - usage_text().size(), std::string::npos, usage_text()) == 0;
        const bool quoted = message.size() >= 2 && message.compare(message.size() - 2, 2, "'\n") == 0;
        // A number with junk or out of range is refused the same way, short
        // option or long.
        const bool takes = message.rfind("Error, --", 0) == 0 ||
                           (message.rfind("Error, -", 0) == 0 && message.find(" takes ") == 9);
        const bool one_line =
            takes && !message.empty() && message.back() == '\n' && (quoted || message.find('\n') == message.size() - 1);
        // A --b-sets message names the list's path, which may hold line feeds.
        const bool about_list = message.rfind("Error, --b-sets ", 0) == 0 && message.back() == '\n';
        // So do the messages naming an input file (given twice, a name the
        // table cannot hold) and the two paths on standard output.
        const bool about_path = (message.rfind("Error, input file ", 0) == 0 ||
                                 message.rfind("Error, --summary ", 0) == 0) &&
                                message.back() == '\n';
        FUZZ_CHECK(with_usage || one_line || about_list || about_path);
        return 0;
    }
    // The plan reads no file; an extraction has no set B and a vector for
    // every file; a run has both sets.
    if (s.mode == RunSettings::Mode::plan) {
        FUZZ_CHECK(s.k >= 4);
        return 0;
    }
    if (s.mode == RunSettings::Mode::extract) {
        FUZZ_CHECK(!s.files_a.empty() && s.files_b.empty() && s.b_sets.empty());
        for (const auto& [path, vector] : s.files_a) FUZZ_CHECK(!vector.empty());
    } else {
        FUZZ_CHECK(!s.files_a.empty() && (s.files_b.empty() != s.b_sets.empty()));
    }
    FUZZ_CHECK(s.k >= 4);
    FUZZ_CHECK(s.max_kmers_in_bds == (s.batch_kmers ? *s.batch_kmers : max_kmers_for_k(s.k)));
    FUZZ_CHECK(s.threads <= kMaxThreads);
    // Every file named is a path part of some -a or -b argument.
    for (const auto* files : {&s.files_a, &s.files_b})
        for (const auto& [path, bv] : *files) FUZZ_CHECK(path.find(',') == std::string::npos);
    for (const BSet& line : s.b_sets) {
        FUZZ_CHECK(!line.files.empty());
        for (const auto& [path, bv] : line.files) FUZZ_CHECK(!path.empty() && path.find(',') == std::string::npos);
    }
    return 0;
}
