// Looking for a secret in this process's memory: the writable private memory (the heaps, the
// threads' arenas and stacks, nothing mapped from a file) read through /proc/self/mem, the
// main thread's stack left out, so that a test may hold the secret there alone.
#pragma once

#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace testing_support {

// `size` characters of a secret made now, written into `out` (the caller's stack).
inline void random_secret(char* out, std::size_t size) {
    constexpr std::string_view kAlphabet = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::random_device random;
    for (std::size_t i = 0; i < size; ++i) out[i] = kAlphabet[random() % kAlphabet.size()];
}

// Where any of `needles` stands in that memory, each as "<address> in <the mapping's line>".
// The memory is read into a window mapped for the purpose, which is not searched itself.
inline std::vector<std::string> memory_holding_any(const std::vector<std::string_view>& needles) {
    std::vector<std::string> found;
    constexpr std::size_t kWindow = 1 << 20;
    void* mapped = ::mmap(nullptr, kWindow, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(mapped, MAP_FAILED);
    if (mapped == MAP_FAILED) return found;
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(mem, 0);
    auto* chunk = static_cast<char*>(mapped);
    std::size_t longest = 0;
    for (auto needle : needles) longest = std::max(longest, needle.size());
    const std::size_t piece = kWindow - longest;
    const auto window_from = reinterpret_cast<unsigned long>(mapped), window_to = window_from + kWindow;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; mem >= 0 && std::getline(maps, line);) {
        unsigned long from = 0, to = 0, offset = 0, inode = 0;
        char perms[8] = {}, dev[16] = {}, name[512] = {};
        const int n = std::sscanf(line.c_str(), "%lx-%lx %7s %lx %15s %lu %511[^\n]", &from, &to, perms, &offset, dev,
                                  &inode, name);
        if (n < 6 || perms[0] != 'r' || perms[1] != 'w' || perms[3] != 'p' || inode != 0) continue;
        const std::string_view label(name);
        if (!label.empty() && label != "[heap]") continue;  // [stack], [vvar] and the like
        // A sanitizer's shadow of the whole address space is reserved as one mapping of
        // terabytes: no heap of a test comes near a gigabyte.
        if (to - from > (1ul << 30)) continue;
        for (unsigned long at = from; at < to; at += piece) {
            if (at + kWindow > window_from && at < window_to) {
                at = window_to - piece;  // the window itself
                continue;
            }
            const std::size_t want = std::min<unsigned long>(kWindow, to - at);
            const ssize_t got = ::pread(mem, chunk, want, static_cast<off_t>(at));
            if (got <= 0) break;
            const std::string_view seen(chunk, static_cast<std::size_t>(got));
            for (auto needle : needles)
                for (std::size_t hit = seen.find(needle); hit != std::string_view::npos;
                     hit = seen.find(needle, hit + 1))
                    if (hit < piece || got < static_cast<ssize_t>(kWindow))
                        found.push_back(fmt::format("{:#x} in {}", at + hit, line));
        }
    }
    if (mem >= 0) ::close(mem);
    ::explicit_bzero(mapped, kWindow);
    ::munmap(mapped, kWindow);
    return found;
}

inline std::vector<std::string> memory_holding(std::string_view needle) { return memory_holding_any({needle}); }

// Where a piece of `secret` stands: every run of `part` characters, taken every half part, so
// that any stretch of 3/2 part or more left of it is found (a freed block keeps its bytes but
// the allocator's own bookkeeping overwrites its first ones, leaving a tail of the secret).
inline std::vector<std::string> memory_holding_part_of(std::string_view secret, std::size_t part = 12) {
    std::vector<std::string_view> parts;
    for (std::size_t at = 0; at + part <= secret.size(); at += part / 2) parts.push_back(secret.substr(at, part));
    if (secret.size() >= part) parts.push_back(secret.substr(secret.size() - part));
    return memory_holding_any(parts);
}

}  // namespace testing_support
