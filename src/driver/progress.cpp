#include "progress.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(250);

// The terminal behind standard error: one per process, like standard error
// itself. Shared by the stream that replaces stderr and the drawing, under
// the mutex. A report line that is not finished yet ("Filter reads from A :
// " while the filter runs) is kept in pending: the progress is drawn after
// it, and erasing writes it again, so the screen shows it as written.
struct Terminal {
    std::mutex mutex;
    bool drawn = false;
    std::string pending;
    bool pending_too_long = false;  // then nothing is drawn until the line ends
    std::FILE* original = nullptr;
};
Terminal terminal;

// Beyond this an unfinished line is not drawn after.
constexpr size_t kMaxPending = 200;

bool write_all(const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(STDERR_FILENO, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Caller holds the mutex.
void erase_locked() {
    if (!terminal.drawn) return;
    const std::string erase = "\r" + terminal.pending + "\033[K";
    write_all(erase.data(), erase.size());
    terminal.drawn = false;
}

// The write function of the stream that stands in for stderr.
ssize_t write_report(void*, const char* data, size_t size) {
    std::lock_guard<std::mutex> lock(terminal.mutex);
    erase_locked();
    const std::string_view text(data, size);
    const size_t line_end = text.rfind('\n');
    if (line_end != std::string_view::npos) {
        terminal.pending.clear();
        terminal.pending_too_long = false;
    }
    const std::string_view rest = line_end == std::string_view::npos ? text : text.substr(line_end + 1);
    if (terminal.pending.size() + rest.size() > kMaxPending) {
        terminal.pending.clear();
        terminal.pending_too_long = true;
    } else if (!terminal.pending_too_long) {
        terminal.pending += rest;
    }
    return write_all(data, size) ? static_cast<ssize_t>(size) : -1;
}

size_t terminal_width() {
    struct winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) return size.ws_col;
    return 80;
}

std::string rate_text(double per_second) {
    char text[32];
    if (per_second >= 1e6)
        std::snprintf(text, sizeof text, "%.1f M reads/s", per_second / 1e6);
    else if (per_second >= 1e3)
        std::snprintf(text, sizeof text, "%.1f k reads/s", per_second / 1e3);
    else
        std::snprintf(text, sizeof text, "%.0f reads/s", per_second);
    return text;
}

}  // namespace

std::string grouped(uint64_t n) {
    std::string digits = std::to_string(n);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

Progress::Progress(bool enabled) {
    if (!enabled || ::isatty(STDERR_FILENO) != 1) return;
    cookie_io_functions_t io{};
    io.write = write_report;
    std::FILE* stream = ::fopencookie(nullptr, "w", io);
    if (stream == nullptr) return;
    std::setvbuf(stream, nullptr, _IONBF, 0);
    std::fflush(stderr);
    terminal.original = stderr;
    stderr = stream;
    active_ = true;
}

Progress::~Progress() {
    if (!active_) return;
    finish();
    std::FILE* stream = stderr;
    {
        std::lock_guard<std::mutex> lock(terminal.mutex);
        stderr = terminal.original;
    }
    std::fclose(stream);
}

void Progress::watch(FileManager& set, const char* name) {
    if (!active_) return;
    (name[0] == 'A' ? set_a_ : set_b_) = &set;
    set.set_progress_hook(&Progress::on_stream, this);
}

void Progress::stage(const std::string& label, Role a, Role b, bool b_first) {
    if (!active_) return;
    label_ = label;
    role_a_ = a;
    role_b_ = b;
    stage_start_ = std::chrono::steady_clock::now();
    last_set_ = nullptr;
    last_count_ = 0;
    streamed_before_ = 0;
    const Role& first = b_first ? b : a;
    draw(std::string(first.verb) + (b_first ? " B" : " A"), 0, first.total, 0);
}

void Progress::work(const std::string& label, uint64_t done, uint64_t total) {
    if (!active_) return;
    if (label != label_) {
        label_ = label;
        stage_start_ = std::chrono::steady_clock::now();
    }
    draw("", done, total, done);
}

void Progress::on_stream(void* context, const FileManager& set) { static_cast<Progress*>(context)->tick(set); }

void Progress::tick(const FileManager& set) {
    // A stream that starts again (a rewind, the other set) adds what the
    // last one did to the stage's count, and is shown at once.
    const bool new_stream = &set != last_set_ || set.reads_streamed() < last_count_;
    if (new_stream) streamed_before_ += last_count_;
    last_set_ = &set;
    last_count_ = set.reads_streamed();
    if (!new_stream && std::chrono::steady_clock::now() - last_draw_ < kRedrawInterval) return;
    const bool is_a = &set == set_a_;
    const Role& role = is_a ? role_a_ : role_b_;
    draw(std::string(role.verb) + (is_a ? " A" : " B"), set.reads_streamed(), role.total,
         streamed_before_ + set.reads_streamed());
}

void Progress::draw(const std::string& what, uint64_t done, uint64_t total, uint64_t stage_done) {
    const auto now = std::chrono::steady_clock::now();
    last_draw_ = now;
    const double seconds = std::chrono::duration<double>(now - stage_start_).count();
    std::string line = label_ + (what.empty() ? "" : ", " + what) + ": " + grouped(done) + " of " + grouped(total) +
                       " reads";
    if (seconds > 0.5) line += ", " + rate_text(static_cast<double>(stage_done) / seconds);
    std::lock_guard<std::mutex> lock(terminal.mutex);
    if (terminal.pending_too_long) return;
    if (!terminal.pending.empty()) line = "[" + line + "]";
    // One column short of the width: a full line would wrap on some
    // terminals, and a wrapped line cannot be erased with "\r".
    const size_t width = terminal_width() - 1;
    if (terminal.pending.size() + 8 > width) return;
    if (terminal.pending.size() + line.size() > width) line.resize(width - terminal.pending.size());
    line = "\r" + terminal.pending + line + "\033[K";
    write_all(line.data(), line.size());
    terminal.drawn = true;
}

void Progress::finish() {
    if (!active_) return;
    std::lock_guard<std::mutex> lock(terminal.mutex);
    erase_locked();
}
