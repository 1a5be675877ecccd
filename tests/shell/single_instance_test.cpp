// Two starts of the real program on one data home leave one running instance.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <regex>

#include "support/program.h"
#include "support/temp_dir.h"

namespace shell_single_instance_test {

namespace fs = std::filesystem;
using testing_support::find_key_link;
using testing_support::Program;
using testing_support::read_all_errors;
using testing_support::read_line;
using testing_support::start_program;
using testing_support::stop_program;
using testing_support::wait_exit;

TEST(SingleInstance, ASecondStartHandsOverAndExitsZero) {
    testing_support::TempDir home;
    Program first = start_program(home.path(), {"--no-window", "--port", "0"});
    const auto first_link = find_key_link(read_line(first.out));
    ASSERT_TRUE(first_link);

    for (auto args : {std::vector<std::string>{"--no-window"}, std::vector<std::string>{"--no-window", "--port", "0"}}) {
        Program second = start_program(home.path(), args);
        const std::string told = read_line(second.out);
        EXPECT_EQ(stop_program(second), 0);
        EXPECT_NE(told.find(first_link->text), std::string::npos) << told;
    }

    EXPECT_EQ(stop_program(first), 0);

    // Once the first has ended, a new start runs on its own with a fresh key.
    Program third = start_program(home.path(), {"--no-window", "--port", "0"});
    const auto again = find_key_link(read_line(third.out));
    ASSERT_TRUE(again);
    EXPECT_NE(again->text, first_link->text);
    EXPECT_EQ(stop_program(third), 0);
}

// What a start that must not run prints and ends with; a start that runs after all is
// ended by the test, and its key link is reported.
struct Refusal {
    std::string announced;
    int code = 0;
    std::string errors;
};
Refusal expect_refusal(Program p) {
    Refusal r;
    r.announced = read_line(p.out);  // empty when the program ends without a word on stdout
    if (find_key_link(r.announced)) ::kill(p.pid, SIGTERM);
    r.errors = read_all_errors(p);
    r.code = wait_exit(p.pid);
    std::fclose(p.out);
    ::close(p.err_fd);
    return r;
}

TEST(SingleInstance, TheLockDecidesEvenWhenTheSocketIsGone) {
    testing_support::TempDir home;
    Program first = start_program(home.path(), {"--no-window", "--port", "0"});
    ASSERT_TRUE(find_key_link(read_line(first.out)));
    std::optional<fs::path> socket;
    for (const auto& entry : fs::recursive_directory_iterator(home.path()))
        if (entry.path().filename() == "orrerium.sock") socket = entry.path();
    ASSERT_TRUE(socket);
    fs::remove(*socket);

    const Refusal second = expect_refusal(start_program(home.path(), {"--no-window", "--port", "0"}));
    EXPECT_FALSE(find_key_link(second.announced)) << "a second instance ran: " << second.announced;
    EXPECT_NE(second.code, 0);
    EXPECT_NE(second.errors.find("Orrerium is already running with this data home"), std::string::npos)
        << second.errors;
    EXPECT_NE(second.errors.find("cannot be reached"), std::string::npos) << second.errors;

    EXPECT_EQ(::kill(first.pid, 0), 0);  // the first one carries on
    EXPECT_EQ(stop_program(first), 0);
}

TEST(SingleInstance, AnExplicitPortInUseIsRefused) {
    testing_support::TempDir home;
    testing_support::TempDir other_home;
    Program first = start_program(home.path(), {"--no-window", "--port", "0"});
    const auto link = find_key_link(read_line(first.out));
    ASSERT_TRUE(link);

    const Refusal second =
        expect_refusal(start_program(other_home.path(), {"--no-window", "--port", std::to_string(link->port)}));
    EXPECT_FALSE(find_key_link(second.announced)) << "a second program shares the port: " << second.announced;
    EXPECT_NE(second.code, 0);
    EXPECT_NE(second.errors.find("could not listen on 127.0.0.1 port " + std::to_string(link->port) +
                                 ": another program uses it"),
              std::string::npos)
        << second.errors;
    EXPECT_EQ(stop_program(first), 0);
}

}  // namespace
