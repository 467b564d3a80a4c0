/*
 * Turns the command line into a ZelkinSettings, then carries it out on vectors held in memory.
 * parse_command_line notes what was asked; run checks the names, reads the first vector, changes
 * its bytes in place and writes it out, so the first operand is also the result and keeps its
 * size. Whole bytes are combined, which is why spare bits go through the operations too.
 */
#include "zelkin.h"

#include "boolean_vector.h"
#include "base.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>

const std::string version = "1.0";

namespace {

std::string version_line() { return "\nzelkin, version " + version + "\n"; }

[[noreturn]] void exit_with_text(const std::string& text) {
    // Standard error, so that standard output carries nothing but the text form of a vector.
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::exit(0);
}

// Applies op to every byte of a, spare bits included; b has a's nb_bytes.
template <typename Op>
void combine(BooleanVector& a, const BooleanVector& b, Op op) {
    unsigned char* x = a.boolean_vector;
    const unsigned char* y = b.boolean_vector;
    for (uint64_t k = 0; k < a.nb_bytes; ++k) x[k] = op(x[k], y[k]);
}

// The text form on standard output, flushed and checked: a full disk, a file
// size limit or a closed pipe (SIGPIPE is ignored, so EPIPE) is an error.
void print_text(const BooleanVector& v) {
    // Cleared so that a value left by an earlier call is not reported as the cause of a failed
    // print. The value is saved before fflush, which may set errno itself.
    errno = 0;
    v.print();
    int error = errno;
    if (std::fflush(stdout) != 0) error = errno;
    // The stream's error flag also keeps a failure from inside print, which a later flush that
    // succeeds would not show.
    if (std::ferror(stdout))
        die(std::string("Error: cannot write to standard output: ") + std::strerror(error != 0 ? error : EIO) +
            "\n");
}

}  // namespace

std::string usage_text() {
    return version_line() +
           "Usage : ./zelkin <file1.bv> <output.bv> [options]\n"
           "Mandatory:\n"
           "\t<file1.bv>\t: file containing a boolean vector\n"
           "\t<output.bv> : write the result in output.bv\n"
           "Options:\n"
           "\t -n            : performs NOT on file1.bv\n"
           "\t -a <file2.bv> : performs file1.bv AND file2.bv\n"
           "\t -o <file2.bv> : performs file1.bv OR file2.bv\n"
           "\t -d <file2.bv> : performs file1.bv AND (NOT file2.bv)\n"
           "\t -p            : print result on screen\n"
           "\t -h            : Prints this message and exit\n"
           "\t -v            : Prints the version number and exit\n";
}

ZelkinSettings parse_command_line(int argc, const char* const* argv) {
    if (argc < 2) die("A boolean vector file must be provided, see usage\n" + usage_text());
    ZelkinSettings s;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] != '-') {
            // An empty name means not given yet, so the first path fills file1 and the second
            // output, whatever options stand between them.
            if (s.file1.empty()) {
                s.file1 = arg;
            } else if (s.output.empty()) {
                s.output = arg;
            } else {
                die("Two files are mandatory\n" + usage_text());
            }
            continue;
        }
        // Only the letter right after '-' counts: "-nx" is -n.
        switch (arg[1]) {
        case 'a':
        case 'o':
        case 'd':
            if (i + 1 >= argc) die(std::string("Error, flag ") + arg + " needs an argument\n" + usage_text());
            // Stepping i past the name keeps the loop from taking it for a path or an option.
            s.file2 = argv[++i];
            s.operation = arg[1] == 'a' ? Operation::AND : arg[1] == 'o' ? Operation::OR : Operation::AND_NOT;
            break;
        case 'n': s.operation = Operation::NOT; break;
        case 'p': s.print = true; break;
        // exit_with_text does not return, so neither this case nor the next needs a break.
        case 'v': exit_with_text(version_line());
        case 'h': exit_with_text(usage_text());
        default: die(usage_text());
        }
    }
    return s;
}

void run(const ZelkinSettings& s) {
    // Before anything is read, so that a missing name is said as such
    // instead of as a file that cannot be opened.
    if (s.file1.empty()) die("Error, no boolean vector file given; usage: zelkin <file1.bv> <output.bv> [options]\n");
    if (s.output.empty())
        die("Error, no output file given for the result of " + s.file1 +
            "; usage: zelkin <file1.bv> <output.bv> [options]\n");
    // The parser accepts an empty argument after -a, -o or -d, so it is caught here. NOT and a
    // plain copy do not use file2.
    if (s.operation != Operation::none && s.operation != Operation::NOT && s.file2.empty())
        die("Error, the second boolean vector file has an empty name\n");
    BooleanVector result;
    result.read(s.file1);
    if (s.operation == Operation::NOT) {
        unsigned char* x = result.boolean_vector;
        // The operand of ~ is promoted to int, so the cast cuts the result back to one byte: 0x09
        // becomes 0xf6.
        for (uint64_t k = 0; k < result.nb_bytes; ++k) x[k] = static_cast<unsigned char>(~x[k]);
        result.comment = "NOT " + s.file1 + "\n";
    } else if (s.operation != Operation::none) {
        BooleanVector second;
        second.read(s.file2);
        // Sizes are compared in bits: vectors of 10 and 12 bits both fit in two bytes, yet are
        // refused.
        if (second.size != result.size)
            die("Error: the vectors of " + s.file1 + " (" + std::to_string(result.size) + " bits) and " + s.file2 +
                " (" + std::to_string(second.size) + " bits) are not the same size -> exit\n");
        switch (s.operation) {
        case Operation::AND:
            combine(result, second, [](unsigned char x, unsigned char y) { return static_cast<unsigned char>(x & y); });
            result.comment = s.file1 + " AND " + s.file2 + "\n";
            break;
        case Operation::OR:
            combine(result, second, [](unsigned char x, unsigned char y) { return static_cast<unsigned char>(x | y); });
            result.comment = s.file1 + " OR " + s.file2 + "\n";
            break;
        // Only AND_NOT gets here, as none and NOT were handled above.
        default:
            combine(result, second, [](unsigned char x, unsigned char y) { return static_cast<unsigned char>(x & ~y); });
            result.comment = s.file1 + " AND (NOT " + s.file2 + ")\n";
            break;
        }
    } else {
        result.comment.clear();
    }
    // Printing comes first, so a failure on standard output ends the process before the output
    // file is written.
    if (s.print) print_text(result);
    result.print(s.output);
}
