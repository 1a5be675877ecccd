// The real program's server under a burst of connections and under a body far over the
// size it accepts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/epoll.h>

#include <cstring>
#include <map>
#include <thread>

#include "support/program.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"

namespace shell_server_load_test {

using testing_support::find_key_link;
using testing_support::KeyLink;
using testing_support::Program;

struct Started {
    testing_support::TempDir home;
    Program program;
    KeyLink link;

    Started() {
        program = testing_support::start_program(home.path(), {"--no-window", "--port", "0"});
        auto found = find_key_link(testing_support::read_line(program.out));
        EXPECT_TRUE(found);
        if (found) link = *found;
    }
    ~Started() { testing_support::stop_program(program); }

    std::string call_head(std::string_view extra) const {
        const std::string origin = "http://127.0.0.1:" + std::to_string(link.port);
        return "POST /ipc/datahome_migration_errors HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(link.port) +
               "\r\nCookie: orrerium_key=" + link.key + "\r\nOrigin: " + origin +
               "\r\nContent-Type: application/json\r\n" + std::string(extra) + "\r\n";
    }
};

TEST(ShellLoad, AThousandCallsOnFreshConnectionsAreAllAnswered) {
    testing_support::raise_open_file_limit();
    Started s;
    ASSERT_GT(s.link.port, 0);
    const std::string request = s.call_head("Content-Length: 2\r\nConnection: close\r\n") + "{}";

    struct Call {
        std::size_t sent = 0;
        std::string answer;
        bool finished = false;
    };
    constexpr int kCalls = 1000;
    const int poller = ::epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(poller, 0);
    std::map<int, Call> calls;
    // All connections are asked for at once, as a burst of page loads would.
    for (int i = 0; i < kCalls; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0) << "the test could not open socket " << i;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(s.link.port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << std::strerror(errno);
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLIN;
        ev.data.fd = fd;
        ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &ev);
        calls[fd];
    }
    int finished = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    epoll_event events[256];
    while (finished < kCalls && std::chrono::steady_clock::now() < deadline) {
        const int n = ::epoll_wait(poller, events, 256, 200);
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            Call& call = calls[fd];
            if (call.finished) continue;
            bool over = (events[i].events & (EPOLLERR | EPOLLHUP)) != 0 && !(events[i].events & EPOLLIN);
            if (!over && (events[i].events & EPOLLOUT) && call.sent < request.size()) {
                const ssize_t w = ::send(fd, request.data() + call.sent, request.size() - call.sent, MSG_NOSIGNAL);
                if (w > 0) call.sent += static_cast<std::size_t>(w);
                else if (errno != EAGAIN) over = true;
                if (call.sent == request.size()) {
                    epoll_event ev{};
                    ev.events = EPOLLIN;
                    ev.data.fd = fd;
                    ::epoll_ctl(poller, EPOLL_CTL_MOD, fd, &ev);
                }
            }
            if (!over && (events[i].events & EPOLLIN)) {
                char buf[4096];
                const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
                if (r > 0) call.answer.append(buf, static_cast<std::size_t>(r));
                else if (r == 0 || errno != EAGAIN) over = true;
            }
            if (over) {
                call.finished = true;
                ++finished;
                ::epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
                ::close(fd);
            }
        }
    }
    int answered = 0;
    for (auto& [fd, call] : calls) {
        if (testing_support::status_of(call.answer) == 200 && call.answer.ends_with("[]")) ++answered;
        if (!call.finished) ::close(fd);
    }
    ::close(poller);
    EXPECT_EQ(answered, kCalls);
}

// Sends a body of `megabytes` MB, chunked or with its length, while another thread reads the
// answer (the server may answer, and stop reading, long before the body ends).
std::string send_big_body(const Started& s, int megabytes, bool chunked) {
    const int fd = testing_support::connect_loopback(s.link.port);
    if (fd < 0) return {};
    std::string answer;
    std::thread reader([&] { answer = testing_support::read_until_close(fd, std::chrono::seconds(60)); });
    const std::size_t total = static_cast<std::size_t>(megabytes) << 20;
    std::string head = s.call_head(chunked ? "Transfer-Encoding: chunked\r\n"
                                           : "Content-Length: " + std::to_string(total) + "\r\n");
    bool open = testing_support::send_all(fd, head);
    std::string piece(1 << 20, 'a');
    piece.replace(0, 6, "{\"a\":\"");
    for (std::size_t sent = 0; open && sent < total; sent += piece.size()) {
        if (chunked) open = testing_support::send_all(fd, "100000\r\n" + piece + "\r\n");
        else open = testing_support::send_all(fd, piece);
        piece.assign(piece.size(), 'a');
    }
    if (open && chunked) testing_support::send_all(fd, "0\r\n\r\n");
    ::shutdown(fd, SHUT_WR);
    reader.join();
    ::close(fd);
    return answer;
}

TEST(ShellLoad, ABodyOverTheLimitIsRefusedWhateverItsEncodingAndTakesNoMemory) {
    Started s;
    ASSERT_GT(s.link.port, 0);
    // The growth over the program's own peak before the bodies arrive: holding one 100 MB
    // body would add at least 100 MB.
    const long before_kb = testing_support::proc_status_kb(s.program.pid, "VmHWM");
    ASSERT_GT(before_kb, 0);
    for (bool chunked : {true, false}) {
        SCOPED_TRACE(chunked ? "chunked" : "with its length");
        const std::string answer = send_big_body(s, 100, chunked);
        EXPECT_EQ(testing_support::status_of(answer), 413) << answer.substr(0, 200);
    }
    [[maybe_unused]] const long peak_kb = testing_support::proc_status_kb(s.program.pid, "VmHWM");
#ifndef __SANITIZE_ADDRESS__
    // AddressSanitizer's allocator copies on every reallocation and keeps the old block in
    // its quarantine, so under it the peak says nothing about what the program holds.
    // A chunked body fills the 64 MB it is allowed before it is refused, plus the odd page
    // the program touches meanwhile; a copy made while it doubles, or the whole 100 MB,
    // would pass 80 MB.
    EXPECT_LT(peak_kb - before_kb, 80 * 1024)
        << "the program's memory peak grew from " << before_kb / 1024 << " MB to " << peak_kb / 1024 << " MB";
#endif
    // and it still answers
    const std::string after =
        testing_support::exchange(s.link.port, s.call_head("Content-Length: 2\r\nConnection: close\r\n") + "{}");
    EXPECT_EQ(testing_support::status_of(after), 200);
}

}  // namespace
