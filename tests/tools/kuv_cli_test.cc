// Smoke tests of the kuv tool's local subcommands, run as a user runs them:
// the real program, its exit code, its standard output and error.
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tests/kuvnet/endpoint_fixtures.h"
#include "tests/tools/program_runner.h"

namespace {

using namespace kuv_tool_test;

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

using KuvCli = kuv_test::ResourceCheckedTest;

TEST_F(KuvCli, HelpExplainsEachCommandAndMistakesExitWithTwoAndOneLine) {
    for (const std::vector<std::string> &command : std::vector<std::vector<std::string>>{
             {"--help"}, {"events", "send", "--help"}, {"ftp", "put", "--help"}}) {
        Outcome outcome = kuv(command);
        EXPECT_EQ(outcome.exit_code, 0) << command[0] << " " << command.back();
        EXPECT_EQ(outcome.out.rfind("Usage: kuv", 0), 0u) << outcome.out;
        EXPECT_EQ(outcome.err, "");
    }
    for (const auto &[arguments, command] :
         std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"uri", "a", "b"}, "uri"},
             {{"ping", "-c", "1", ""}, "ping"},
             {{"ping", "-c", "1", std::string(120, 'h') + ".invalid"}, "ping"},  // 128 bytes
             {{"events", "send", "--peer", "127.0.0.1", "x"}, "events send"},
             {{"events", "send", "--peer", std::string(128, 'h') + ":1", "x"}, "events send"},
             {{"events", "send", "--peer", "127.0.0.1:0", "x"}, "events send"},
             {{"events", "serve", "--port", "65536"}, "events serve"},
             {{"events", "serve", "--unix", std::string(108, 'p')}, "events serve"},
             {{"events", "serve", "--port", "0", "--bind", std::string(128, 'b')}, "events serve"},
             {{"events", "serve", "--bind", "127.0.0.1", "--port", "0", "extra"}, "events serve"},
             {{"ftp", "get", "--limit", "512M", "ftp://127.0.0.1/x"}, "ftp get"},
             // An option of a sibling command is refused, not silently dropped.
             {{"ftp", "put", "-o", "/tmp", "x", "ftp://127.0.0.1/x"}, "ftp put"}}) {
        Outcome outcome = kuv(arguments);
        EXPECT_EQ(outcome.exit_code, 2) << command;
        EXPECT_EQ(count_lines_with(outcome.err, ""), 1) << outcome.err;
        EXPECT_EQ(outcome.err.rfind("kuv " + command + ": ", 0), 0u) << outcome.err;
        EXPECT_EQ(outcome.out, "") << command;
    }
    // An unknown letter at the start or in the middle of a group of short
    // options is the one named, not the word before the group.
    for (const char *group : {"-xq", "-qx"}) {
        Outcome outcome = kuv({"ftp", "get", "--quiet", group, "ftp://127.0.0.1/x"});
        EXPECT_EQ(outcome.exit_code, 2);
        EXPECT_EQ(outcome.err, "kuv ftp get: unknown option '-x' (try 'kuv ftp get --help')\n");
    }
    EXPECT_EQ(kuv({"no-such-command"}).exit_code, 2);
}

TEST_F(KuvCli, OutputThatCannotBeWrittenFailsTheCommand) {
    for (const char *command : {" --help", " uri ftp://a.b/c"}) {
        Outcome outcome = run_program(
            {"/bin/sh", "-c", std::string("exec ") + KUV_TOOL_PATH + command + " >/dev/full"});
        EXPECT_EQ(outcome.exit_code, 1) << command;
        EXPECT_EQ(outcome.err, "kuv: cannot write the output\n") << command;
    }
}

TEST_F(KuvCli, UriPrintsEveryFieldOfTheRecord) {
    Outcome outcome = kuv({"uri", "ftp://reader:secret@192.0.2.10:2121/pub/a.txt?x=1#top"});
    ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
    for (const char *line : {"scheme        ftp\n", "user          reader\n",
                             "password      secret\n", "host          192.0.2.10\n",
                             "port          2121\n", "path          /pub/a.txt?x=1#top\n",
                             "query         x=1\n", "fragment      top\n", "is_ipv6       0\n"})
        EXPECT_TRUE(has(outcome.out, line)) << line << outcome.out;
    // A field the parser left empty shows as "-".
    EXPECT_TRUE(has(kuv({"uri", "tcp://myhost:80/x"}).out, "host          -\n"));
}

TEST_F(KuvCli, NicShowsLoopbackLikeIpAddr) {
    Outcome outcome = kuv({"nic", "lo"});
    ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
    for (const char *part : {": lo: <UP,LOOPBACK", "    link/loopback\n", "    inet 127.0.0.1/8\n"})
        EXPECT_TRUE(has(outcome.out, part)) << part << outcome.out;
    EXPECT_EQ(count_lines_with(outcome.out, "    RX: bytes ") +
                  count_lines_with(outcome.out, "    TX: bytes "),
              2);
    // Without a name every interface is listed, loopback among them.
    EXPECT_TRUE(has(kuv({"nic"}).out, ": lo: <"));
    outcome = kuv({"nic", "kuv-no-such-if"});
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_EQ(outcome.err.rfind("kuv nic: ", 0), 0u) << outcome.err;
    // An address given no broadcast address shows none, as with ip addr.
    EXPECT_CHILD_PASSES(CLONE_NEWNET,
                        "ip link add kv0 type veth peer name kv1 && "
                        "ip addr add 10.9.9.1/24 dev kv0 && ip addr add 10.9.8.1/24 brd + dev kv1",
                        [] {
                            const std::string out = kuv({"nic"}).out;
                            kuv_test::Failures failures;
                            for (const char *line : {"    inet 10.9.9.1/24\n",
                                                     "    inet 10.9.8.1/24 brd 10.9.8.255\n"})
                                failures.check(has(out, line), line + out);
                            return failures.text;
                        });
}

TEST_F(KuvCli, PingOfLoopbackGetsEveryReply) {
    if (geteuid() != 0) GTEST_SKIP() << "kuv ping needs root for raw ICMP sockets";
    Outcome outcome = kuv({"ping", "127.0.0.1", "-c", "2", "-i", "0.2"});
    ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_EQ(outcome.out.rfind("PING 127.0.0.1 (127.0.0.1) 56(64) bytes of data.\n", 0), 0u);
    EXPECT_EQ(count_lines_with(outcome.out, "64 bytes from 127.0.0.1: icmp_seq="), 2)
        << outcome.out;
    EXPECT_TRUE(has(outcome.out, "2 packets transmitted, 2 received, 0% packet loss"))
        << outcome.out;
    EXPECT_TRUE(has(outcome.out, "rtt min/avg/max/mdev = ")) << outcome.out;
}

// Ctrl-C during a long wait for a reply ends the ping at once, with its
// statistics. Loopback of a network of the test's own answers no echo.
std::string interrupt_unanswered_ping() {
    kuv_test::Failures failures;
    RunningProgram ping(kuv_command({"ping", "-c", "1", "-W", "10000", "127.0.0.1"}));
    failures.check(ping.wait_for_output("PING", 5000), "no PING line");  // Ctrl-C is caught
    usleep(300 * 1000);                                                  // the echo is waiting
    kill(ping.pid(), SIGINT);
    // A ping still waiting out its 10 s is killed at the bound and shows -1.
    Outcome outcome = ping.finish(8000);
    failures.check(outcome.exit_code == 1, "exit " + std::to_string(outcome.exit_code));
    failures.check(has(outcome.out, "1 packets transmitted, 0 received"),
                   "no summary: " + outcome.out);
    return failures.text;
}

TEST_F(KuvCli, PingEndsPromptlyOnCtrlC) {
    if (geteuid() != 0) GTEST_SKIP() << "kuv ping needs root for raw ICMP sockets";
    EXPECT_CHILD_PASSES(CLONE_NEWNET,
                        "ip link set lo up && { echo 1 >/proc/sys/net/ipv4/icmp_echo_ignore_all; }",
                        interrupt_unanswered_ping);
}

}  // namespace
