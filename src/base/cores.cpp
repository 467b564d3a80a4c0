#include "base.h"

#include <climits>
#include <fstream>
#include <iterator>
#include <sched.h>

namespace {

// A decimal number of at least one digit, alone in text but for white space
// around it; false for anything else (a sign, "max", an overflow).
bool parse_count(std::string_view text, uint64_t& value) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    if (text.empty()) return false;
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        const unsigned digit = static_cast<unsigned>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

unsigned whole_cores(uint64_t quota, uint64_t period) {
    if (quota == 0 || period == 0) return 0;
    const uint64_t cores = quota / period + (quota % period != 0);
    return cores > UINT_MAX ? UINT_MAX : static_cast<unsigned>(cores);
}

// The file's bytes, or empty when it cannot be read.
std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

unsigned tighter(unsigned a, unsigned b) { return a == 0 ? b : b == 0 ? a : (a < b ? a : b); }

// The tightest quota of the cgroup at mount + path and of its ancestors up
// to the mount. A cgroup path of another namespace (a container that sees
// its own cgroup as the mount) is not found; its ancestors, the mount among
// them, still are.
unsigned limit_on_path(const std::string& mount, std::string path, bool v2) {
    unsigned limit = 0;
    for (;;) {
        while (!path.empty() && path.back() == '/') path.pop_back();
        const std::string dir = mount + path;
        if (v2)
            limit = tighter(limit, cpu_limit_v2(file_text(dir + "/cpu.max")));
        else
            limit = tighter(limit, cpu_limit_v1(file_text(dir + "/cpu.cfs_quota_us"),
                                                file_text(dir + "/cpu.cfs_period_us")));
        if (path.empty()) return limit;
        const size_t slash = path.rfind('/');
        path.erase(slash == std::string::npos ? 0 : slash);
    }
}

// Whether the comma-separated list holds name.
bool lists(std::string_view list, std::string_view name) {
    for (;;) {
        const size_t comma = list.find(',');
        if (list.substr(0, comma) == name) return true;
        if (comma == std::string_view::npos) return false;
        list.remove_prefix(comma + 1);
    }
}

}  // namespace

unsigned cpu_limit_v2(std::string_view cpu_max) {
    const size_t space = cpu_max.find(' ');
    uint64_t quota = 0, period = 0;
    if (space == std::string_view::npos || !parse_count(cpu_max.substr(0, space), quota) ||
        !parse_count(cpu_max.substr(space + 1), period))
        return 0;  // "max 100000" included
    return whole_cores(quota, period);
}

unsigned cpu_limit_v1(std::string_view cfs_quota_us, std::string_view cfs_period_us) {
    uint64_t quota = 0, period = 0;
    if (!parse_count(cfs_quota_us, quota) || !parse_count(cfs_period_us, period)) return 0;  // -1 included
    return whole_cores(quota, period);
}

unsigned cgroup_cpu_limit(const std::string& cgroup_root, std::string_view self_cgroup) {
    unsigned limit = 0;
    while (!self_cgroup.empty()) {
        // hierarchy-ID:controller-list:cgroup-path
        const size_t eol = self_cgroup.find('\n');
        const std::string_view line = self_cgroup.substr(0, eol);
        self_cgroup.remove_prefix(eol == std::string_view::npos ? self_cgroup.size() : eol + 1);
        const size_t first = line.find(':');
        const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string path(line.substr(second + 1));
        if (line.substr(0, first) == "0" && controllers.empty()) {
            // The unified hierarchy: mounted at the root, or beside v1 ones.
            limit = tighter(limit, limit_on_path(cgroup_root, path, true));
            limit = tighter(limit, limit_on_path(cgroup_root + "/unified", path, true));
        } else if (lists(controllers, "cpu")) {
            limit = tighter(limit, limit_on_path(cgroup_root + "/" + std::string(controllers), path, false));
            limit = tighter(limit, limit_on_path(cgroup_root + "/cpu", path, false));
        }
    }
    return limit;
}

unsigned cores_within(unsigned affinity, unsigned limit) {
    const unsigned cores = affinity > 0 ? affinity : 1;
    return limit != 0 && limit < cores ? limit : cores;
}

unsigned available_cores() {
    unsigned affinity = 1;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) affinity = static_cast<unsigned>(n);
    }
    return cores_within(affinity, cgroup_cpu_limit("/sys/fs/cgroup", file_text("/proc/self/cgroup")));
}
