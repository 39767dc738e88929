// kuv ftp against a real FTP server (vsftpd on a free loopback port, one for
// the program), and the progress bar as a terminal shows it (under a pty).
#include <pty.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "tests/tools/program_runner.h"

namespace {

using namespace kuv_tool_test;

// The URL of path on the FTP server at a loopback port.
std::string at(int port, const std::string &path) {
    return "ftp://127.0.0.1:" + std::to_string(port) + path;
}

// Starts kuv with the arguments, waits (at most 5 s) until ready() holds,
// then pause_ms more, and gives it Ctrl-C: how it ended, within 8 s.
template <typename Ready>
Outcome interrupted(const std::vector<std::string> &arguments, Ready ready, int pause_ms) {
    RunningProgram program(kuv_command(arguments));
    for (int waited = 0; waited < 500 && !ready(); ++waited)
        usleep(10 * 1000);
    usleep(pause_ms * 1000);
    kill(program.pid(), SIGINT);
    return program.finish(8000);
}

// Runs kuv with a pseudo-terminal as its standard output and error, as in
// an interactive shell; returns everything the terminal received.
std::string run_on_terminal(const std::vector<std::string> &arguments, int *exit_code,
                            unsigned short columns = 100) {
    std::vector<std::string> command = kuv_command(arguments);
    std::vector<char *> argv;
    for (std::string &argument : command)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    struct winsize size = {24, columns, 0, 0};
    int terminal = -1, status = -1;
    std::fflush(stdout);
    const pid_t child = forkpty(&terminal, nullptr, nullptr, &size);
    if (child == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    std::string screen;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    for (char chunk[4096]; child > 0 && Clock::now() < deadline;) {
        pollfd watch{terminal, POLLIN, 0};
        if (poll(&watch, 1, 100) <= 0) continue;
        const ssize_t got = read(terminal, chunk, sizeof chunk);
        if (got <= 0) break;  // EIO once the program has ended
        screen.append(chunk, static_cast<size_t>(got));
    }
    close(terminal);
    if (child > 0 && waitpid(child, &status, WNOHANG) != child) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return screen;
}

// One session of a scripted FTP server on loopback, for what vsftpd does
// not do: list names other than the one asked for, go silent in the middle
// of a download, or take or send a whole file and never confirm it
// (unconfirmed).
// It tells how an upload ended: "end" (orderly) or "reset". A refusal, when
// given, answers RETR instead.
class ScriptedServer {
  public:
    ScriptedServer(std::string listing, bool stall, bool unconfirmed = false,
                   std::string refusal = "")
        : listing_(std::move(listing)),
          refusal_(std::move(refusal)),
          stall_(stall),
          unconfirmed_(unconfirmed),
          listener_(kuv_ftp_test::loopback_socket(false, &port_)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedServer() { finish(); }
    int port() const { return port_; }
    // Upload bytes received so far.
    uint64_t received() const { return received_; }
    std::string finish() {
        if (thread_.joinable()) thread_.join();
        return upload_end_;
    }

  private:
    static int accept_within(int listener) {
        pollfd entry{listener, POLLIN, 0};
        return poll(&entry, 1, 10000) == 1 ? accept(listener, nullptr, nullptr) : -1;
    }
    void say(const std::string &line) { (void)!send(control_, line.data(), line.size(), 0); }
    void serve() {
        control_ = accept_within(listener_);
        say("220 ready\r\n");
        std::string pending;
        char chunk[65536];
        for (pollfd entry{control_, POLLIN, 0}; control_ >= 0 && poll(&entry, 1, 10000) == 1;) {
            const ssize_t got = recv(control_, chunk, sizeof chunk, 0);
            if (got <= 0) break;
            pending.append(chunk, static_cast<size_t>(got));
            for (size_t end; (end = pending.find("\r\n")) != std::string::npos;) {
                const std::string verb = pending.substr(0, std::min(end, pending.find(' ')));
                pending.erase(0, end + 2);
                if (verb == "PASV") {
                    data_listener_ = kuv_ftp_test::loopback_socket(false, &(data_port_ = 0));
                    say("227 passive (127,0,0,1," + std::to_string(data_port_ / 256) + "," +
                        std::to_string(data_port_ % 256) + ")\r\n");
                } else if (verb == "RETR" && !refusal_.empty()) {
                    close(data_listener_);
                    say(refusal_);
                } else if (verb == "NLST" || verb == "RETR" || verb == "STOR") {
                    say("150 here\r\n");
                    const int data = accept_within(data_listener_);
                    close(data_listener_);
                    const std::string bytes = verb == "NLST" ? listing_ : std::string(100000, 'x');
                    if (verb != "STOR") (void)!send(data, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                    ssize_t last = 0;
                    for (pollfd in{data, POLLIN, 0};
                         (verb == "STOR" || (stall_ && verb == "RETR")) &&
                         poll(&in, 1, 10000) == 1 &&
                         (last = recv(data, chunk, sizeof chunk, 0)) > 0;) {
                        received_ += static_cast<uint64_t>(last);
                    }
                    if (verb == "STOR") upload_end_ = last == 0 ? "end" : "reset";
                    close(data);
                    // Stalled: no answer to the transfer, ever.
                    if (!((stall_ && verb == "RETR") || (unconfirmed_ && verb != "NLST")))
                        say(upload_end_ == "reset" ? "426 aborted\r\n" : "226 done\r\n");
                } else {
                    say(verb == "USER"                    ? "331 password\r\n"
                        : verb == "PASS"                  ? "230 in\r\n"
                        : verb == "SIZE"                  ? "213 100000\r\n"
                        : verb == "QUIT"                  ? "221 bye\r\n"
                        : verb == "TYPE" || verb == "CWD" ? "200 ok\r\n"
                                                          : "502 no\r\n");
                }
            }
        }
        for (int socket : {control_, listener_})
            if (socket >= 0) close(socket);
    }

    std::string listing_, refusal_, upload_end_;
    std::atomic<uint64_t> received_{0};
    bool stall_, unconfirmed_;
    int port_ = 0, listener_, control_ = -1, data_listener_ = -1, data_port_ = 0;
    std::thread thread_;
};

class KuvFtp : public kuv_test::ResourceCheckedTest {
  protected:
    static void SetUpTestSuite() {
        server_ = new kuv_ftp_test::VsftpdServer;
        const std::string pub = server_->anon_dir() + "/pub";
        if (server_->failure().empty() && mkdir(pub.c_str(), 0755) == 0) {
            write_file(pub + "/data.bin", payload_);
            write_file(pub + "/note.txt", "a note\n");
        }
        const std::string other = server_->anon_dir() + "/other";
        if (server_->failure().empty() && mkdir(other.c_str(), 0755) == 0)
            write_file(other + "/" + kLongName, payload_);
        const std::string mixed = server_->anon_dir() + "/mixed";
        if (server_->failure().empty() && mkdir(mixed.c_str(), 0755) == 0 &&
            mkdir((mixed + "/m_dir").c_str(), 0755) == 0) {
            write_file(mixed + "/a.txt", "first\n");
            write_file(mixed + "/z.txt", "last\n");
        }
    }
    static void TearDownTestSuite() { delete server_; }
    void SetUp() override {
        ResourceCheckedTest::SetUp();
        if (!server_->failure().empty())
            GTEST_SKIP() << "no FTP server to test against: " << server_->failure();
        base_ = at(server_->port(), "");
        ASSERT_FALSE((directory_ = make_temp_dir("ftp_get")).empty());
    }
    void TearDown() override {
        remove_tree(directory_);
        ResourceCheckedTest::TearDown();
    }

    static kuv_ftp_test::VsftpdServer *server_;
    static constexpr const char *kLongName = "a-name-far-longer-than-the-label-of-a-bar.bin";
    // Bytes of every value, in a size that spans many reads.
    static inline const std::string payload_ =
        kuv_ftp_test::pattern_bytes(3 * 1024 * 1024 + 17, 13);
    std::string base_, directory_;
};
kuv_ftp_test::VsftpdServer *KuvFtp::server_ = nullptr;

TEST_F(KuvFtp, GetDownloadsAnIdenticalFileAndDirectories) {
    // A link planted at the temporary name does not lead the bytes
    // elsewhere.
    ASSERT_TRUE(write_file(directory_ + "/victim", "keep"));
    ASSERT_EQ(
        symlink((directory_ + "/victim").c_str(), (directory_ + "/.data.bin.kuv-part").c_str()), 0);
    // Active at 1 MiB/s: about three seconds.
    Outcome outcome =
        kuv({"ftp", "get", "--active", "--limit", "1M", "-o", directory_, base_ + "/pub/data.bin"});
    ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_TRUE(read_file(directory_ + "/data.bin") == payload_);
    // One summary line; nothing of the library's own messages.
    EXPECT_EQ(outcome.out.rfind("data.bin: 3145745 bytes (3.0 MiB) in ", 0), 0u) << outcome.out;
    EXPECT_EQ(count_lines_with(outcome.out, ""), 1) << outcome.out;
    EXPECT_NE(outcome.out.find("-> " + directory_ + "/data.bin"), std::string::npos);
    // Without a terminal, progress comes as a few plain lines.
    EXPECT_GE(count_lines_with(outcome.err, "data.bin: "), 2) << outcome.err;
    EXPECT_EQ(count_lines_with(outcome.err, "data.bin: 100%  3.0 MiB / 3.0 MiB"), 1) << outcome.err;
    EXPECT_EQ(outcome.err.find('\r'), std::string::npos);
    EXPECT_TRUE(read_file(directory_ + "/victim") == "keep");
    outcome = kuv({"ftp", "get", "--quiet", "-o", directory_, base_ + "/pub/"});
    ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_EQ(read_file(directory_ + "/note.txt"), "a note\n");
    EXPECT_EQ(count_lines_with(outcome.out, "2 files, "), 1) << outcome.out;
    // A subdirectory the listing names is not sent: the files around it
    // are, and the command says what it left.
    outcome = kuv({"ftp", "get", "--quiet", "-o", directory_, base_ + "/mixed/"});
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_EQ(read_file(directory_ + "/a.txt"), "first\n");
    EXPECT_EQ(read_file(directory_ + "/z.txt"), "last\n");
    EXPECT_EQ(count_lines_with(outcome.err, "cannot fetch 'm_dir'"), 1) << outcome.err;
    EXPECT_EQ(count_lines_with(outcome.err, "1 of 3 names not fetched"), 1) << outcome.err;
}

TEST_F(KuvFtp, GetOnATerminalRedrawsOneProgressBar) {
    int exit_code = -1;
    // 3 MiB at 1 MiB/s: about three seconds, so a few redraws.
    const std::string screen = run_on_terminal(
        {"ftp", "get", "--limit", "1M", "-o", directory_, base_ + "/pub/data.bin"}, &exit_code);
    ASSERT_EQ(exit_code, 0) << screen;
    EXPECT_TRUE(read_file(directory_ + "/data.bin") == payload_);
    // Redrawn in place: carriage returns and line erasures, a partly filled
    // bar on the way, and a full one at the end followed by the summary.
    for (const char *part : {"\r", "\033[K", "=>", "100% [====================",
                             "3.0 MiB / 3.0 MiB", "ETA ", "\ndata.bin: 3145745 bytes"})
        EXPECT_NE(screen.find(part), std::string::npos) << part << screen;
    // A long name on a narrow terminal: every redraw stays within the line
    // (so it never wraps), and the bytes still show.
    const std::string narrow = run_on_terminal(
        {"ftp", "get", "--limit", "2M", "-o", directory_, base_ + "/other/" + kLongName},
        &exit_code, 30);
    ASSERT_EQ(exit_code, 0) << narrow;
    EXPECT_NE(narrow.find("3.0 MiB / 3.0 MiB"), std::string::npos) << narrow;
    const std::string bar = narrow.substr(0, narrow.find("\r\n"));
    for (size_t at = 0; (at = bar.find('\r', at)) != std::string::npos; ++at)
        EXPECT_LT(bar.find("\033[K", at) - at - 1, 30u) << bar;
}

TEST_F(KuvFtp, LsListsNamesOrLongLinesAndPutUploads) {
    // Names alone are listed by the password case below.
    Outcome outcome = kuv({"ftp", "ls", "-l", base_ + "/pub"});
    ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_EQ(count_lines_with(outcome.out, " 3145745 "), 1) << outcome.out;
    EXPECT_EQ(count_lines_with(outcome.out, "-rw-"), 2);
    // A path that names the file stores it under that name.
    const std::string local = directory_ + "/upload.bin";
    ASSERT_TRUE(write_file(local, payload_));
    const std::string user = std::string("ftp://") + kuv_ftp_test::kLocalUser + ":" +
                             kuv_ftp_test::kLocalPassword +
                             "@127.0.0.1:" + std::to_string(server_->port()) + "/";
    for (const char *name : {"./", "", "renamed.bin"}) {
        outcome = kuv({"ftp", "put", "--quiet", local, user + name});
        ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
        EXPECT_TRUE(read_file(server_->local_dir() + "/" + (*name == 'r' ? name : "upload.bin")) ==
                    payload_);
    }
    // The password may come from the environment instead of the command
    // line, which every local user can read.
    const std::string no_password = std::string("ftp://") + kuv_ftp_test::kLocalUser +
                                    "@127.0.0.1:" + std::to_string(server_->port()) + "/";
    EXPECT_EQ(kuv({"ftp", "ls", no_password}).exit_code, 1);
    setenv("KUV_FTP_PASSWORD", kuv_ftp_test::kLocalPassword, 1);
    outcome = kuv({"ftp", "ls", no_password});
    unsetenv("KUV_FTP_PASSWORD");
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_EQ(count_lines_with(outcome.out, "renamed.bin"), 1) << outcome.out;
    // A path too long to pass whole is refused, not stored under a cut name
    // ("./" repeated up to the cut, which leaves "up.").
    std::string long_path;
    while (long_path.size() < 4092)
        long_path += "./";
    outcome = kuv({"ftp", "put", "--quiet", local, user + long_path + "up.bin"});
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_EQ(count_lines_with(outcome.err, "path too long"), 1) << outcome.err;
    EXPECT_NE(access((server_->local_dir() + "/up.").c_str(), F_OK), 0);
}

TEST_F(KuvFtp, FailuresExitWithOneLineAndLeaveNoPartialFile) {
    Outcome outcome = kuv({"ftp", "get", "-o", directory_, base_ + "/pub/missing.bin"});
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_EQ(outcome.err.rfind("kuv ftp get: ", 0), 0u) << outcome.err;
    EXPECT_EQ(count_lines_with(outcome.err, ""), 1) << outcome.err;
    EXPECT_NE(access((directory_ + "/missing.bin").c_str(), F_OK), 0);
    EXPECT_NE(access((directory_ + "/.missing.bin.kuv-part").c_str(), F_OK), 0);
    const int port = free_loopback_port();
    // A server that never greets: Ctrl-C ends the wait at once rather than
    // after the whole control time-out of 24 s: Ctrl-C's own end, not the
    // SIGKILL at the finish bound of 8 s. Outside a transfer nothing is left
    // to clean up and the signal ends the tool.
    int silent_port = 0;
    const int silent = kuv_ftp_test::loopback_socket(false, &silent_port);
    ASSERT_GE(silent, 0);
    EXPECT_EQ(interrupted(
                  {"ftp", "get", "-o", directory_, at(silent_port, "/pub/data.bin")},
                  [] { return true; }, 300)
                  .end_signal,
              SIGINT);
    close(silent);
    // A server that goes silent in the middle of a download, or one that
    // sends the whole file and never confirms it: Ctrl-C, during the data or
    // during the wait for the confirmation, ends the tool at once with one
    // line and without a file.
    for (const bool stall : {true, false}) {
        ScriptedServer server("file.bin\r\n", stall, !stall);
        // The partial file exists once Ctrl-C is caught.
        const std::string part = directory_ + "/.file.bin.kuv-part";
        const Outcome ended = interrupted(
            {"ftp", "get", "-o", directory_, at(server.port(), "/file.bin")},
            [&] { return access(part.c_str(), F_OK) == 0; }, stall ? 100 : 500);
        EXPECT_EQ(ended.exit_code, 1) << ended.err;
        EXPECT_EQ(count_lines_with(ended.err, "kuv ftp get: "), 1) << ended.err;
        EXPECT_NE(access((directory_ + "/file.bin").c_str(), F_OK), 0);
        EXPECT_NE(access(part.c_str(), F_OK), 0);
    }
    // The same wait after an upload whose every byte went.
    {
        ScriptedServer unconfirming("", false, true);
        ASSERT_TRUE(write_file(directory_ + "/small.bin", "small"));
        EXPECT_EQ(interrupted(
                      {"ftp", "put", directory_ + "/small.bin", at(unconfirming.port(), "/")},
                      [&] { return unconfirming.received() >= 5; }, 300)
                      .end_signal,
                  SIGINT);
    }
    // A file that is no regular file is refused at once: a FIFO without a
    // writer does not hold the upload up.
    {
        const std::string fifo = directory_ + "/fifo";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
        outcome = run_program(kuv_command({"ftp", "put", fifo, at(port, "/")}), "", 8000);
        EXPECT_EQ(outcome.exit_code, 1);
        EXPECT_EQ(count_lines_with(outcome.err, "kuv ftp put: cannot read"), 1) << outcome.err;
    }
    // Listed names that the URL does not name are never written. A name's
    // control bytes (here a window title) reach the file, not the terminal.
    const std::string titled = "esc\x1b]0;x\x07.txt";
    for (const char *path : {"/notes.txt", "/*.txt"}) {
        ScriptedServer listing(
            ".bashrc\r\n../up.txt\r\nother.bin\r\n" + titled + "\r\nnotes.txt\r\n", false);
        outcome = kuv({"ftp", "get", "--quiet", "-o", directory_, at(listing.port(), path)});
        EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
        const bool globbed = path[1] == '*';
        EXPECT_EQ(count_lines_with(outcome.err, "kuv ftp get: skipping '"), globbed ? 3 : 4)
            << outcome.err;
        EXPECT_EQ((outcome.out + outcome.err).find_first_of("\x1b\x07"), std::string::npos);
        EXPECT_EQ(read_file(directory_ + "/" + titled).size(), globbed ? 100000u : 0u);
        EXPECT_EQ(read_file(directory_ + "/notes.txt").size(), 100000u);
        for (const char *name : {"/.bashrc", "/other.bin", "/up.txt"})
            EXPECT_NE(access((directory_ + name).c_str(), F_OK), 0) << name;
    }
    // Nor do the control bytes of the server's reply.
    {
        ScriptedServer refusing("notes.txt\r\n", false, false, "550 \x1b]0;x\x07\x1b[2Jgone\r\n");
        outcome = kuv({"ftp", "get", "-o", directory_, at(refusing.port(), "/notes.txt")});
        EXPECT_EQ(outcome.exit_code, 1);
        EXPECT_EQ(count_lines_with(outcome.err, "(?]0;x??[2Jgone)"), 1) << outcome.err;
        EXPECT_EQ(outcome.err.find_first_of("\x1b\x07"), std::string::npos);
    }
    {
        ScriptedServer listing(".bashrc\r\n", false);
        outcome = kuv({"ftp", "get", "-o", directory_, at(listing.port(), "/notes.txt")});
        EXPECT_EQ(outcome.exit_code, 1);
        EXPECT_EQ(count_lines_with(outcome.err, "'notes.txt' names no file"), 1) << outcome.err;
        EXPECT_NE(access((directory_ + "/.bashrc").c_str(), F_OK), 0);
    }
    // An upload stopped with Ctrl-C is reset, so that the server does not
    // take the part it got for the whole file.
    {
        ScriptedServer taking("", false);
        ASSERT_TRUE(write_file(directory_ + "/big.bin", std::string(2 << 20, 'u')));
        // Bytes arrive once Ctrl-C is caught.
        EXPECT_EQ(interrupted(
                      {"ftp", "put", "--limit", "200k", directory_ + "/big.bin",
                       at(taking.port(), "/big.bin")},
                      [&] { return taking.received() > 0; }, 0)
                      .exit_code,
                  1);
        EXPECT_EQ(taking.finish(), "reset");
    }
    // The slowest limit holds for an upload too, one byte a second, and
    // Ctrl-C still ends it at once, not after the bytes of a whole write.
    {
        ScriptedServer taking("", false);
        ASSERT_TRUE(write_file(directory_ + "/slow.bin", std::string(100, 's')));
        // One still sending its write is killed at the bound and shows -1.
        EXPECT_EQ(interrupted(
                      {"ftp", "put", "--quiet", "--limit", "1", directory_ + "/slow.bin",
                       at(taking.port(), "/slow.bin")},
                      [&] { return taking.received() > 0; }, 0)
                      .exit_code,
                  1);
        EXPECT_LT(taking.received(), 100u);
    }
    // URLs that name no server: a usage error, which shows no password, also
    // one holding a "?", "#" or "/" that ends the parsed authority early.
    for (const char *url : {"ftp://localhost/pub/data.bin", "ftp://127.0.0.1:21abc/x",
                            "ftp://127.0.0.1:4294967317/x", "http://me:s3cret@127.0.0.1/x",
                            "ftp://me:s3cret@localhost/x", "ftp://me:s3cret?1@127.0.0.1/x",
                            "ftp://me:s3cret#1@127.0.0.1/x", "ftp://me:s3cret/1@127.0.0.1/x"}) {
        outcome = kuv({"ftp", "get", "-o", directory_, url});
        EXPECT_EQ(outcome.exit_code, 2) << url;
        EXPECT_EQ(count_lines_with(outcome.err, ""), 1) << outcome.err;
        EXPECT_EQ(outcome.err.find("s3cret"), std::string::npos) << outcome.err;
    }
}

}  // namespace
