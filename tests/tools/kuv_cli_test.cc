// Smoke tests of the kuv tool's local subcommands, run as a user runs them:
// the real program, its exit code, its standard output and error.
#include <unistd.h>

#include <string>
#include <vector>

#include "support/test_support.h"
#include "tests/tools/program_runner.h"

namespace {

using kuv_tool_test::count_lines_with;
using kuv_tool_test::Outcome;

Outcome kuv(std::vector<std::string> arguments, const std::string &input = "") {
    arguments.insert(arguments.begin(), KUV_TOOL_PATH);
    return kuv_tool_test::run_program(arguments, input);
}

// A failure is exactly one line on standard error naming the command.
void expect_one_line_error(const Outcome &outcome, const std::string &command) {
    EXPECT_EQ(count_lines_with(outcome.err, ""), 1) << outcome.err;
    EXPECT_EQ(outcome.err.rfind("kuv " + command + ": ", 0), 0u) << outcome.err;
}

using KuvCli = kuv_test::ResourceCheckedTest;

TEST_F(KuvCli, EveryCommandExplainsItselfWithHelp) {
    const std::vector<std::vector<std::string>> commands = {{"--help"},
                                                            {"uri", "--help"},
                                                            {"nic", "--help"},
                                                            {"ping", "--help"},
                                                            {"events", "--help"},
                                                            {"events", "serve", "--help"},
                                                            {"events", "send", "--help"},
                                                            {"events", "bench", "--help"},
                                                            {"ftp", "--help"},
                                                            {"ftp", "get", "--help"},
                                                            {"ftp", "ls", "--help"},
                                                            {"ftp", "put", "--help"}};
    for (const auto &command : commands) {
        Outcome outcome = kuv(command);
        EXPECT_EQ(outcome.exit_code, 0) << command[0] << " " << command.back();
        EXPECT_EQ(outcome.out.rfind("Usage: kuv", 0), 0u) << outcome.out;
        EXPECT_EQ(outcome.err, "");
    }
}

TEST_F(KuvCli, CommandLineMistakesExitWithTwo) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> mistakes = {
        {{"frobnicate"}, ""},
        {{"uri"}, "uri"},
        {{"uri", "a", "b"}, "uri"},
        {{"nic", "--bogus"}, "nic"},
        {{"ping"}, "ping"},
        {{"ping", "-c", "many", "127.0.0.1"}, "ping"},
        {{"ping", "-s", "70000", "127.0.0.1"}, "ping"},
        {{"events"}, "events"},
        {{"events", "send", "--type", "-1", "x"}, "events send"},
        {{"events", "send", "--peer"}, "events send"},
        {{"events", "send", "--peer", "127.0.0.1", "x"}, "events send"},
        {{"events", "serve", "--port", "70000"}, "events serve"},
        {{"ftp", "get"}, "ftp get"},
        {{"ftp", "get", "--limit", "fast", "ftp://127.0.0.1/x"}, "ftp get"},
        {{"ftp", "put", "only-one-argument"}, "ftp put"},
    };
    for (const auto &[arguments, command] : mistakes) {
        Outcome outcome = kuv(arguments);
        EXPECT_EQ(outcome.exit_code, 2) << arguments[0];
        if (!command.empty()) expect_one_line_error(outcome, command);
        EXPECT_EQ(outcome.out, "") << arguments[0];
    }
}

TEST_F(KuvCli, UriPrintsEveryFieldOfTheRecord) {
    Outcome outcome = kuv({"uri", "ftp://reader:secret@192.0.2.10:2121/pub/a.txt?x=1#top"});
    ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
    for (const char *line : {"scheme        ftp\n", "user          reader\n",
                             "password      secret\n", "host          192.0.2.10\n",
                             "port          2121\n", "path          /pub/a.txt?x=1#top\n",
                             "query         x=1\n", "fragment      top\n", "is_ipv6       0\n"})
        EXPECT_NE(outcome.out.find(line), std::string::npos) << line << outcome.out;
    // The parser's own rule: a host without a dot is no host.
    outcome = kuv({"uri", "tcp://myhost:80/x"});
    EXPECT_NE(outcome.out.find("host          -\n"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("path          //myhost:80/x\n"), std::string::npos);
}

TEST_F(KuvCli, NicShowsLoopbackLikeIpAddr) {
    Outcome outcome = kuv({"nic", "lo"});
    ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_NE(outcome.out.find(": lo: <UP,LOOPBACK"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("    link/loopback\n"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("    inet 127.0.0.1/8\n"), std::string::npos) << outcome.out;
    EXPECT_EQ(count_lines_with(outcome.out, "    RX: bytes "), 1);
    EXPECT_EQ(count_lines_with(outcome.out, "    TX: bytes "), 1);
    // Without a name every interface is listed, loopback among them.
    outcome = kuv({"nic"});
    ASSERT_EQ(outcome.exit_code, 0);
    EXPECT_NE(outcome.out.find(": lo: <"), std::string::npos);

    outcome = kuv({"nic", "kuv-no-such-if"});
    EXPECT_EQ(outcome.exit_code, 1);
    expect_one_line_error(outcome, "nic");
}

TEST_F(KuvCli, PingOfLoopbackGetsEveryReply) {
    if (geteuid() != 0) GTEST_SKIP() << "kuv ping needs root for raw ICMP sockets";
    Outcome outcome = kuv({"ping", "127.0.0.1", "-c", "2", "-i", "0.2"});
    ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_EQ(outcome.out.rfind("PING 127.0.0.1 (127.0.0.1) 56(64) bytes of data.\n", 0), 0u);
    EXPECT_EQ(count_lines_with(outcome.out, "64 bytes from 127.0.0.1: icmp_seq="), 2)
        << outcome.out;
    EXPECT_NE(outcome.out.find("2 packets transmitted, 2 received, 0% packet loss"),
              std::string::npos)
        << outcome.out;
    EXPECT_NE(outcome.out.find("rtt min/avg/max/mdev = "), std::string::npos);
}

}  // namespace
