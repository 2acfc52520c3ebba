// The session child's environment and login steps: the environment array,
// environment files, the order in which later sources override earlier
// ones, /etc/default/login, quiet logins, nologin, the message of the day,
// the X11 data check and the rc script or xauth run.
#include "server/session/session_env.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "protocol/packet.h"
#include "server/auth/auth.h"
#include "server/base/servconf.h"
#include "server/base/velkd.h"
#include "server/session/session.h"
#include "support/buffer.h"
#include "support/canohost.h"
#include "support/config.h"
#include "support/log.h"
#include "support/xmalloc.h"

namespace velk {
namespace {

// A failed open makes ASSERT_NE return from this helper only; the caller carries on, with the
// failure recorded against the test.
void write_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    chmod(path.c_str(), mode);
}

// A file that cannot be opened yields "<missing>", which keeps "was not created" apart from "was
// created empty". The rc tests rely on that difference to tell whether a script ran.
std::string read_file(const std::string& path) {
    std::string out;
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) return "<missing>";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

// What a standard descriptor receives while it is redirected to a file.
class Capture {
public:
    // The redirection is made at descriptor level, so it catches stdio output as well as direct
    // writes by the code under test. finish() has to be called exactly once: it is the only place
    // where the old descriptor comes back and the temporary file goes away.
    explicit Capture(int fd) : fd_(fd) {
        // Text already buffered belongs to the old destination, so it is flushed before the
        // descriptor is switched.
        fflush(nullptr);
        char tmpl[] = "/tmp/velk-capture-XXXXXX";
        int tmp = mkstemp(tmpl);
        path_ = tmpl;
        // The duplicate keeps the original destination open while fd_ points at the file; finish()
        // copies it back.
        saved_ = dup(fd_);
        dup2(tmp, fd_);
        close(tmp);
    }
    std::string finish() {
        // Output still held in stdio buffers must reach the file before the descriptor is
        // restored, or it would turn up on the real stream and be missing from the result.
        fflush(nullptr);
        dup2(saved_, fd_);
        close(saved_);
        // The file is opened afresh by name, so reading starts at its beginning and not at the
        // offset the writes left behind.
        std::string out = read_file(path_);
        unlink(path_.c_str());
        return out;
    }

private:
    int fd_;
    int saved_;
    std::string path_;
};

// Copies the strings up to the terminating null pointer. A null array, which is what an untouched
// environment is, gives an empty list.
std::vector<std::string> entries(char** env) {
    std::vector<std::string> out;
    for (uint32_t i = 0; env != nullptr && env[i] != nullptr; i++) out.push_back(env[i]);
    return out;
}

// Returns an empty string when the directory cannot be made. mkdtemp gives mode 0700, which the
// chmod opens to 0755 so that other accounts can enter it too.
std::string make_temp_dir() {
    char tmpl[] = "/tmp/velk-env-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return "";
    chmod(tmpl, 0755);
    return tmpl;
}

// ---- The environment array ----

TEST(ChildSetEnv, ANameIsSetOnceAndKeepsItsFirstPosition) {
    // A new environment starts as a null pointer with size 0; the first child_set_env call
    // allocates the array and updates both through their addresses.
    char** env = nullptr;
    uint32_t size = 0;
    child_set_env(&env, &size, "A", "1");
    // "A" is a prefix of "AB", so a comparison that stopped at the shorter name would mix the two
    // up. Setting both twice shows that the match covers the whole name up to the '='.
    child_set_env(&env, &size, "AB", "2");
    child_set_env(&env, &size, "B", "");
    child_set_env(&env, &size, "A", "3");
    // The value may hold '=' itself: the stored string is "AB=4=5", and its name ends at the first
    // '='.
    child_set_env(&env, &size, "AB", "4=5");
    EXPECT_EQ(entries(env), (std::vector<std::string>{"A=3", "AB=4=5", "B="}));
    EXPECT_STREQ(env_lookup(env, "A"), "3");
    EXPECT_STREQ(env_lookup(env, "AB"), "4=5");
    EXPECT_STREQ(env_lookup(env, "B"), "");
    // Lookups that almost match: a name one letter longer than a stored one, and the empty name,
    // must both give null and not some entry.
    EXPECT_EQ(env_lookup(env, "ABC"), nullptr);
    EXPECT_EQ(env_lookup(env, ""), nullptr);
    free_environment(env);
}

// The size counts slots, including the one for the final null pointer. It goes 51, 101, 151 and so
// on to 1001, which is 20 sizes, and at 1001 there is room for 1000 variables.
TEST(ChildSetEnv, TheArrayGrowsByFiftySlotsUpToAThousand) {
    char** env = nullptr;
    uint32_t size = 0;
    std::vector<uint32_t> sizes;
    for (int i = 0; i < 1000; i++) {
        child_set_env(&env, &size, ("V" + std::to_string(i)).c_str(), "x");
        // Only changes of size are recorded, so the list holds one element for each growth step
        // and not one for each variable.
        if (sizes.empty() || sizes.back() != size) sizes.push_back(size);
    }
    EXPECT_EQ(sizes.front(), 51u);
    EXPECT_EQ(sizes.back(), 1001u);
    EXPECT_EQ(sizes.size(), 20u);
    EXPECT_EQ(entries(env).size(), 1000u);
    child_set_env(&env, &size, "V999", "replaced");  // replacing needs no slot
    EXPECT_STREQ(env_lookup(env, "V999"), "replaced");
    // The call ends the process with status 255, so EXPECT_EXIT runs it in a child. The array in
    // this process is untouched and can still be freed below.
    EXPECT_EXIT(child_set_env(&env, &size, "ONE_TOO_MANY", "x"), ::testing::ExitedWithCode(255),
                "child_set_env: too many env vars");
    free_environment(env);
}

TEST(CopyEnvironment, SetsEveryNameValueStringAndSkipsTheRest) {
    char** env = nullptr;
    uint32_t size = 0;
    child_set_env(&env, &size, "KEEP", "old");
    // KEEP is replaced in its old slot, NOEQUALS is dropped for want of an '=', and X splits at
    // its first '='. A string that starts with '=' counts as a variable with an empty name and is
    // kept.
    const char* list[] = {"KEEP=new", "NOEQUALS", "X=a=b", "=empty-name", nullptr};
    copy_environment(const_cast<char**>(list), &env, &size);
    EXPECT_EQ(entries(env), (std::vector<std::string>{"KEEP=new", "X=a=b", "=empty-name"}));
    free_environment(env);
}

// ---- Environment files ----

struct EnvFileCase {
    const char* name;
    std::string text;
    std::vector<std::string> want;  // the environment afterwards
    std::string want_stderr;        // "%s" is the file's path
};

TEST(ReadEnvFile, LinesTable) {
    const std::string long_value(5000, 'x');
    // In the first row blanks are skipped only before the name. "D = 4" is stored unchanged, so
    // its name is "D " with the space and its value is " 4".
    const EnvFileCase cases[] = {
        {"blanks, comments and empty lines",
         "A=1\n  B=2\n\t# comment\n\n   \n#C=3\nD = 4\n",
         {"A=1", "B=2", "D = 4"},
         ""},
        {"the value keeps later equals signs", "E=a=b\n", {"E=a=b"}, ""},
        {"no final newline", "F=7", {"F=7"}, ""},
        {"a line without '=' is reported and the rest read",
         "bad line\nG=8\n",
         {"G=8"},
         "Bad line 1 in %s\n"},
        {"a later line replaces an earlier value", "H=1\nI=2\nH=3\n", {"H=3", "I=2"}, ""},
        // 4095 characters at a time: the rest of the line is a line of its own.
        {"an overlong line is read in pieces",
         "J=" + long_value + "\nK=1\n",
         {"J=" + long_value.substr(0, 4093), "K=1"},
         "Bad line 2 in %s\n"},
    };
    std::string dir = make_temp_dir();
    std::string path = dir + "/environment";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path, c.text);
        char** env = nullptr;
        uint32_t size = 0;
        // The capture surrounds just the call under test and ends before the expectations, so
        // nothing else can get into the compared text.
        Capture err(STDERR_FILENO);
        read_env_file(&env, &size, path.c_str());
        std::string got_stderr = err.finish();
        EXPECT_EQ(entries(env), c.want);
        std::string want_stderr = c.want_stderr;
        // The directory name is random, so the expected message can only be completed here, once
        // the path is known.
        size_t at = want_stderr.find("%s");
        if (at != std::string::npos) want_stderr.replace(at, 2, path);
        EXPECT_EQ(got_stderr, want_stderr);
        free_environment(env);
    }

    char** env = nullptr;
    uint32_t size = 0;
    // A missing file is no error, and the array is not even allocated: env stays null.
    read_env_file(&env, &size, (dir + "/missing").c_str());
    EXPECT_EQ(env, nullptr);

    std::string many;
    // Comment lines count towards the limit. 999 of them and the LAST line make 1000, which is
    // accepted; one more comment makes 1001 and ends the process with status 255.
    for (int i = 0; i < 999; i++) many += "# line\n";
    write_file(path, many + "LAST=1\n");
    read_env_file(&env, &size, path.c_str());
    EXPECT_EQ(entries(env), std::vector<std::string>{"LAST=1"}) << "1000 lines are read";
    free_environment(env);
    // The array has just been freed, so pointer and size go back to the empty state together
    // before they are used again.
    env = nullptr;
    size = 0;
    write_file(path, many + "# one more\nLAST=1\n");
    EXPECT_EXIT(read_env_file(&env, &size, path.c_str()), ::testing::ExitedWithCode(255),
                "Too many lines in environment file");
    system(("rm -rf " + dir).c_str());
}

// ---- The whole environment ----

class ChildEnvironmentTest : public ::testing::Test {
protected:
    // Builds a session without terminal, display or requests, which each test then extends. The
    // option values that decide which sources are used are set explicitly, so that a test only has
    // to change the one it is about.
    void SetUp() override {
        initialize_server_options(&options);
        options.use_login = 0;
        options.use_pam = 0;
        options.permit_user_environment = 0;
        home = make_temp_dir();
        ASSERT_FALSE(home.empty());
        pw = {};
        pw.pw_name = const_cast<char*>("envuser");
        pw.pw_uid = 61010;
        pw.pw_gid = 61010;
        // pw_dir points into the home member, so home must not be changed while pw is in use.
        pw.pw_dir = const_cast<char*>(home.c_str());
        pw.pw_shell = const_cast<char*>("/bin/bash");
        authctxt = {};
        authctxt.pw = &pw;
        authctxt.valid = 1;
        s = {};
        s.account = &pw;
        s.auth_context = &authctxt;
        // Zeroing the session would leave these at 0, which is a valid descriptor; -1 marks them
        // as not open.
        s.ptyfd = s.ttyfd = s.ptymaster = s.channel = -1;
        connect_loopback();
        // These two variables are passed on from the daemon's own environment, so values left by
        // the caller's shell or by an earlier test would show up in the results.
        unsetenv("TZ");
        unsetenv("KRB5CCNAME");
        // A variable that must not be passed on. The tests that compare the complete environment
        // would fail if it appeared.
        setenv("VELK_TEST_DAEMON_ONLY", "1", 1);
    }
    void TearDown() override {
        clear_session_env();
        // The list is global and owns its nodes and strings. build_child_environment normally uses
        // it up, but in the login program test it is left over and is freed here.
        while (custom_environment != nullptr) {
            EnvString* next = custom_environment->next;
            xfree(custom_environment->s);
            xfree(custom_environment);
            custom_environment = next;
        }
        // These globals point at string literals in the tests, so they are reset and not freed.
        original_command = nullptr;
        auth_sock_name = nullptr;
        free_server_options(&options);
        system(("rm -rf " + home).c_str());
    }

    // The connection is a loopback TCP socket, as the daemon's is.
    void connect_loopback() {
        // The sockets are static: the first test opens them and later ones reuse them. The client
        // end stays open because the peer's port can only be asked for while the connection lasts.
        static int connection = -1;
        static int client = -1;
        if (connection == -1) {
            int lsock = socket(AF_INET, SOCK_STREAM, 0);
            struct sockaddr_in sin = {};
            sin.sin_family = AF_INET;
            sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof(sin);
            ASSERT_EQ(bind(lsock, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)), 0);
            // With a backlog the kernel completes the connection before accept is called, so one
            // thread can play both sides without blocking in connect.
            ASSERT_EQ(listen(lsock, 1), 0);
            // The socket was bound with port 0, which lets the kernel choose a free one; the
            // chosen port is read back for the connect below.
            ASSERT_EQ(getsockname(lsock, reinterpret_cast<struct sockaddr*>(&sin), &len), 0);
            client = socket(AF_INET, SOCK_STREAM, 0);
            ASSERT_EQ(connect(client, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)), 0);
            connection = accept(lsock, nullptr, nullptr);
            close(lsock);
            packet_set_connection(connection, connection);
        }
        // Read again for each test, since the fixture object is new while the connection is
        // shared. The expected VELK_CLIENT and VELK_CONNECTION values are built from these.
        client_port = get_remote_port();
        local_port = get_local_port();
    }

    // Adds one request as the session would hold it. Name and value are copied to the heap because
    // clear_session_env frees them; the first call starts from a null array.
    void add_request(const char* name, const char* value) {
        s.env = static_cast<SessionEnv*>(xrealloc(s.env, s.env_count + 1, sizeof(SessionEnv)));
        s.env[s.env_count].name = xstrdup(name);
        s.env[s.env_count].val = xstrdup(value);
        s.env_count++;
    }
    // Sets pointer and count back together, so that add_request can start a new list within the
    // same test.
    void clear_session_env() {
        for (uint32_t i = 0; i < s.env_count; i++) {
            xfree(s.env[i].name);
            xfree(s.env[i].val);
        }
        if (s.env != nullptr) xfree(s.env);
        s.env = nullptr;
        s.env_count = 0;
    }
    // Key options are listed in the order they are set.
    void add_key_options(const std::vector<const char*>& strings) {
        // tail points at the link to be filled, which is either the list head or the last node's
        // next, so an empty list needs no case of its own.
        EnvString** tail = &custom_environment;
        while (*tail != nullptr) tail = &(*tail)->next;
        for (const char* str : strings) {
            // Zeroed memory leaves next null, so the list is properly ended as soon as the node is
            // linked in.
            auto* e = static_cast<EnvString*>(xcalloc(1, sizeof(EnvString)));
            e->s = xstrdup(str);
            *tail = e;
            tail = &e->next;
        }
    }

    // Builds the environment and returns it as a map, checking on the way that no name occurs
    // twice, which the map alone would hide. A map also loses the order, so a caller interested in
    // positions passes a vector for the names.
    std::map<std::string, std::string> build(std::vector<std::string>* order = nullptr) {
        char** env = build_child_environment(&s, "/bin/bash");
        std::map<std::string, std::string> out;
        for (const auto& e : entries(env)) {
            // Splitting at the first '=' leaves later ones in the value.
            size_t eq = e.find('=');
            EXPECT_EQ(out.count(e.substr(0, eq)), 0u) << "set twice: " << e;
            out[e.substr(0, eq)] = e.substr(eq + 1);
            if (order != nullptr) order->push_back(e.substr(0, eq));
        }
        free_environment(env);
        return out;
    }

    // The VELK_CLIENT format is client address, client port, server port. connection_line puts the
    // server's address before its port as well.
    std::string client_line() {
        return "127.0.0.1 " + std::to_string(client_port) + " " + std::to_string(local_port);
    }
    std::string connection_line() {
        return "127.0.0.1 " + std::to_string(client_port) + " 127.0.0.1 " + std::to_string(local_port);
    }

    std::string home;
    // Both s.account and authctxt.pw point at this record, so a change to it, such as another
    // pw_dir, reaches the session without further setup.
    struct passwd pw;
    AuthContext authctxt;
    ServerSession s;
    int client_port = 0;
    int local_port = 0;
};

// The complete map is compared, so an additional variable fails the test just as a missing one
// does.
TEST_F(ChildEnvironmentTest, APlainLoginGetsTheAccountAndConnectionVariablesOnly) {
    auto env = build();
    std::map<std::string, std::string> want = {
        {"USER", "envuser"},
        {"LOGNAME", "envuser"},
        {"HOME", home},
        {"PATH", VELK_USER_PATH},
        {"MAIL", "/var/mail/envuser"},
        {"SHELL", "/bin/bash"},
        {"VELK_CLIENT", client_line()},
        {"VELK_CONNECTION", connection_line()},
    };
    EXPECT_EQ(env, want) << "nothing of the daemon's own environment passes";
}

TEST_F(ChildEnvironmentTest, SessionStateAddsItsVariables) {
    // SetUp leaves ttyfd at -1, with which no VELK_TTY is set; another value makes the session
    // count as having a terminal, whose name is taken from s.tty.
    s.ttyfd = 7;
    snprintf(s.tty, sizeof(s.tty), "/dev/pts/9");
    s.term = const_cast<char*>("xterm");
    s.display = const_cast<char*>("localhost:10.0");
    original_command = "ls -l";
    auth_sock_name = const_cast<char*>("/tmp/velk-agent/agent.1");
    // This process plays the daemon here, so setting the variables in its own environment is
    // setting them for the daemon. SetUp removes them again before the next test of this fixture.
    setenv("TZ", "UTC0", 1);
    setenv("KRB5CCNAME", "FILE:/tmp/daemon-cache", 1);
    auto env = build();
    EXPECT_EQ(env["VELK_TTY"], "/dev/pts/9");
    EXPECT_EQ(env["TERM"], "xterm");
    EXPECT_EQ(env["DISPLAY"], "localhost:10.0");
    EXPECT_EQ(env["VELK_ORIGINAL_COMMAND"], "ls -l");
    EXPECT_EQ(env["VELK_AUTH_SOCK"], "/tmp/velk-agent/agent.1");
    EXPECT_EQ(env["TZ"], "UTC0");
    EXPECT_EQ(env["KRB5CCNAME"], "FILE:/tmp/daemon-cache");

    // The daemon's KRB5CCNAME is still set for this second build, so both sources are present and
    // the one from the authentication state has to win.
    authctxt.krb5_cache_spec = const_cast<char*>("FILE:/tmp/krb5cc_user");
    EXPECT_EQ(build()["KRB5CCNAME"], "FILE:/tmp/krb5cc_user") << "the login's own cache wins";
    authctxt.krb5_cache_spec = nullptr;
}

// Each row adds its sources; later steps win over earlier ones.
struct OverrideCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> requests;  // accepted "env" requests
    std::vector<const char*> key_options;                       // authorized-keys "environment"
    const char* user_file;                                      // ~/.velk/environment, null: none
    int permit_user_environment;
    const char* term;
    std::map<std::string, std::string> want;  // a subset of the result
    std::vector<std::string> absent;
};

// The rows together fix the order: requests, then account variables, then key options, then the
// connection variables, and the user's file last. VELK_CLIENT shows it well: "forged" from a key
// option is overwritten by the real value, while "mine" from the user's file stays.
TEST_F(ChildEnvironmentTest, LaterSourcesOverrideEarlierOnes) {
    const OverrideCase cases[] = {
        {"a requested PATH stays",
         {{"PATH", "/from/request"}, {"LANG", "C"}},
         {},
         nullptr,
         0,
         nullptr,
         {{"PATH", "/from/request"}, {"LANG", "C"}},
         {}},
        {"an empty requested PATH gets the default",
         {{"PATH", ""}},
         {},
         nullptr,
         0,
         nullptr,
         {{"PATH", VELK_USER_PATH}},
         {}},
        {"the account variables replace requested ones",
         {{"USER", "root"}, {"HOME", "/root"}, {"SHELL", "/bin/evil"}},
         {},
         nullptr,
         0,
         nullptr,
         {{"USER", "envuser"}, {"HOME", "<home>"}, {"SHELL", "/bin/bash"}},
         {}},
        {"the pty's TERM replaces a requested one",
         {{"TERM", "vt100"}},
         {},
         nullptr,
         0,
         "xterm-256color",
         {{"TERM", "xterm-256color"}},
         {}},
        {"key options replace requests and account variables, not the connection's",
         {{"LANG", "C"}},
         {"LANG=de_DE", "USER=keyuser", "VELK_CLIENT=forged", "NOEQUALS", "KEYVAR=1"},
         nullptr,
         0,
         nullptr,
         {{"LANG", "de_DE"}, {"USER", "keyuser"}, {"VELK_CLIENT", "<client>"}, {"KEYVAR", "1"}},
         {"NOEQUALS"}},
        {"the user's file replaces everything",
         {{"PATH", "/from/request"}},
         {"PATH=/from/key"},
         "PATH=/opt/bin\nVELK_CLIENT=mine\nno equals sign\nFILEVAR=1\n",
         1,
         nullptr,
         {{"PATH", "/opt/bin"}, {"VELK_CLIENT", "mine"}, {"FILEVAR", "1"}},
         {}},
        {"the user's file is ignored unless permitted",
         {},
         {},
         "PATH=/opt/bin\nFILEVAR=1\n",
         0,
         nullptr,
         {{"PATH", VELK_USER_PATH}},
         {"FILEVAR"}},
    };
    // The rows share one session and one home directory, so each pass has to undo its own
    // requests, file and TERM before the next one starts.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& r : c.requests) add_request(r.first, r.second);
        add_key_options(c.key_options);
        if (c.user_file != nullptr) {
            // The directory stays from one row to the next, so this fails with "already exists"
            // the second time, which does no harm.
            mkdir((home + "/.velk").c_str(), 0700);
            write_file(home + "/.velk/environment", c.user_file);
        }
        options.permit_user_environment = c.permit_user_environment;
        s.term = const_cast<char*>(c.term);

        Capture err(STDERR_FILENO);
        auto env = build();
        std::string got_stderr = err.finish();
        // Copied by value because the placeholders are replaced: the home directory and the ports
        // are known only at run time, not when the table is written.
        for (auto want : c.want) {
            if (want.second == "<home>") want.second = home;
            if (want.second == "<client>") want.second = client_line();
            // Indexing the map adds an empty entry for a name that is not there, so a missing
            // variable shows up as an empty value and fails.
            EXPECT_EQ(env[want.first], want.second) << want.first;
        }
        for (const auto& name : c.absent) EXPECT_EQ(env.count(name), 0u) << name;
        // The line without '=' is the third in that row's file. It is reported, and FILEVAR on the
        // fourth line is still read.
        if (c.user_file != nullptr && c.permit_user_environment) {
            EXPECT_EQ(got_stderr, "Bad line 3 in " + home + "/.velk/environment\n");
        }
        EXPECT_EQ(custom_environment, nullptr) << "the key options are used up";

        clear_session_env();
        unlink((home + "/.velk/environment").c_str());
        s.term = nullptr;
    }
}

// Requests are applied first, so PATH and LANG take slots 0 and 1 and the account's USER comes
// after them. The user's file is read last and changes the value of PATH, but not its slot.
TEST_F(ChildEnvironmentTest, AVariableStaysWhereItWasFirstSet) {
    add_request("PATH", "/from/request");
    add_request("LANG", "C");
    mkdir((home + "/.velk").c_str(), 0700);
    write_file(home + "/.velk/environment", "PATH=/opt/bin\n");
    options.permit_user_environment = 1;
    std::vector<std::string> order;
    auto env = build(&order);
    EXPECT_EQ(env["PATH"], "/opt/bin");
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(order[0], "PATH");
    EXPECT_EQ(order[1], "LANG");
    EXPECT_EQ(order[2], "USER");
}

TEST_F(ChildEnvironmentTest, HomeSlashReadsTheEnvironmentFileAtTheRoot) {
    // A home of "/" makes the path "/.velk/environment"; nothing there here.
    pw.pw_dir = const_cast<char*>("/");
    options.permit_user_environment = 1;
    auto env = build();
    EXPECT_EQ(env["HOME"], "/");
    EXPECT_EQ(env["PATH"], VELK_USER_PATH);
}

// The requested LANG and the account variables are absent too, which the comparison of the
// complete map proves; TZ still passes from the daemon.
TEST_F(ChildEnvironmentTest, WithTheLoginProgramOnlyConnectionAndSessionVariablesAreSet) {
    options.use_login = 1;
    add_request("LANG", "C");
    add_key_options({"KEYVAR=1"});
    setenv("TZ", "UTC0", 1);
    auto env = build();
    std::map<std::string, std::string> want = {
        {"TZ", "UTC0"},
        {"VELK_CLIENT", client_line()},
        {"VELK_CONNECTION", connection_line()},
    };
    EXPECT_EQ(env, want);
    EXPECT_NE(custom_environment, nullptr) << "with the login program the key options are not applied";
}

TEST_F(ChildEnvironmentTest, DebugModeListsTheEnvironment) {
    // The flag is global, so it is set only around the build and cleared before the expectations.
    debug_flag = 1;
    add_request("LONG", std::string(300, 'v').c_str());
    Capture err(STDERR_FILENO);
    build();
    std::string out = err.finish();
    debug_flag = 0;
    // rfind with position 0 can match only at the start, so this tests how the output begins. LONG
    // is listed first because requests are applied first.
    EXPECT_EQ(out.rfind("Environment:\n  LONG=", 0), 0u) << out;
    // The cut applies to the whole entry and not to the value: "LONG=" takes 5 of the 200
    // characters, which leaves 195 v's.
    EXPECT_NE(out.find("  LONG=" + std::string(195, 'v') + "\n"), std::string::npos) << "200 characters each";
    EXPECT_NE(out.find("  USER=envuser\n"), std::string::npos);
}

// ---- Files under /etc, seen through an overlay private to a child ----

// In a death-test child: files of upper replace or add to target's.
void overlay(const std::string& target, const std::string& upper) {
    // A new mount namespace alone is not enough: if mounts under "/" are shared, changes would
    // still spread to the host, so they are made private first. Status 3 marks a failed setup,
    // apart from the 1 that require uses for a failed check.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        _exit(3);
    // overlayfs wants its work directory on the same filesystem as the upper one, so it is made
    // beside it, where removing the test's directory takes it along. The caller has to fill upper
    // before this call, since changes to it under a live mount are not defined.
    std::string work = upper + ".work";
    mkdir(work.c_str(), 0755);
    std::string opts = "lowerdir=" + target + ",upperdir=" + upper + ",workdir=" + work;
    if (mount("overlay", target.c_str(), "overlay", 0, opts.c_str()) != 0) {
        perror("overlay");
        _exit(3);
    }
}

// Used in the death-test children in place of EXPECT: a failed expectation in a child would not be
// counted by the parent, but the message on stderr and the exit status 1 do reach it.
void require(bool ok, const std::string& what) {
    if (!ok) {
        fprintf(stderr, "check failed: %s\n", what.c_str());
        _exit(1);
    }
}

// A null want_path means that PATH must still be unset after the call. A want_umask of 022 in a
// row with no usable UMASK means that the mask was left alone.
struct DefaultLoginCase {
    const char* name;
    std::string file;
    uid_t uid;
    const char* requested_path;  // null: none
    const char* want_path;
    mode_t want_umask;
};

[[noreturn]] void default_login_child(const std::string& upper, const DefaultLoginCase& c) {
    // The overlay merges directories, so this adds the login file to /etc/default and leaves the
    // other files there visible.
    mkdir((upper + "/default").c_str(), 0755);
    FILE* f = fopen((upper + "/default/login").c_str(), "w");
    fputs(c.file.c_str(), f);
    fclose(f);
    overlay("/etc", upper);
    // Fixes the starting mask, so that the rows which expect no change do not depend on the mask
    // the tests were started with.
    umask(022);
    char** env = nullptr;
    uint32_t size = 0;
    if (c.requested_path != nullptr) child_set_env(&env, &size, "PATH", c.requested_path);
    apply_default_login_file(&env, &size, c.uid);
    const char* path = env_lookup(env, "PATH");
    require((path == nullptr && c.want_path == nullptr) ||
                (path != nullptr && c.want_path != nullptr && strcmp(path, c.want_path) == 0),
            std::string("PATH is ") + (path ? path : "unset"));
    // A process can read its umask only by setting it; the old value comes back as the result. The
    // child exits next, so the 0 does not matter.
    mode_t mask = umask(0);
    require(mask == c.want_umask, "umask is 0" + std::to_string(mask));
    _exit(0);
}

TEST(DefaultLogin, PathAndUmaskComeFromTheFileWhenItExists) {
    // The overlay needs a mount namespace and mounts of its own, which an ordinary user may not
    // create.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    // Of "0002777" only the first five digits, 00027, are used, which is 027. "0278" ends at the 8
    // and gives 027 as well, while "u=rwx" has no leading digit and leaves 022 in place.
    const DefaultLoginCase cases[] = {
        {"PATH for a user", "PATH=/usr/bin:/x\nSUPATH=/sbin:/y\n", 61010, nullptr, "/usr/bin:/x", 022},
        {"SUPATH for root", "PATH=/usr/bin:/x\nSUPATH=/sbin:/y\n", 0, nullptr, "/sbin:/y", 022},
        {"the file's PATH replaces a requested one", "PATH=/usr/bin:/x\n", 61010, "/req", "/usr/bin:/x", 022},
        {"without PATH a requested one stays", "UMASK=027\n", 61010, "/req", "/req", 027},
        {"UMASK after blanks", "UMASK=  077\n", 61010, nullptr, nullptr, 077},
        {"at most five octal digits", "UMASK=0002777\n", 61010, nullptr, nullptr, 027},
        {"UMASK not starting with a digit", "UMASK=u=rwx\n", 61010, nullptr, nullptr, 022},
        {"digits end at the first non-octal one", "UMASK=0278\n", 61010, nullptr, nullptr, 027},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = make_temp_dir();
        std::string upper = dir + "/upper";
        mkdir(upper.c_str(), 0755);
        EXPECT_EXIT(default_login_child(upper, c), ::testing::ExitedWithCode(0), "");
        // The child's mounts vanish with its namespace when it exits, so the parent removes
        // ordinary directories here.
        system(("rm -rf " + dir).c_str());
    }
}

TEST(DefaultLogin, AMissingFileChangesNothing) {
    if (access("/etc/default/login", F_OK) == 0) GTEST_SKIP() << "this system has the file";
    char** env = nullptr;
    uint32_t size = 0;
    mode_t before = umask(022);
    apply_default_login_file(&env, &size, 0);
    EXPECT_EQ(env, nullptr);
    // One call does both jobs: it restores the mask saved above and returns the one in force until
    // now, which must still be the 022 set before.
    EXPECT_EQ(umask(before), 022u);
}

// home must outlive the record.
struct passwd account(uid_t uid, const std::string& home) {
    struct passwd pw = {};
    // The name appears in the refusal text that the nologin test expects.
    pw.pw_name = const_cast<char*>(uid == 0 ? "root" : "msguser");
    pw.pw_uid = uid;
    pw.pw_gid = uid;
    pw.pw_dir = const_cast<char*>(home.c_str());
    pw.pw_shell = const_cast<char*>("/bin/sh");
    return pw;
}

[[noreturn]] void nologin_child(const std::string& upper, uid_t uid) {
    FILE* f = fopen((upper + "/nologin").c_str(), "w");
    fputs("System maintenance until noon.\n", f);
    fclose(f);
    overlay("/etc", upper);
    // Logging is set up before the check because the refusal line is expected on stderr, ahead of
    // the file's own text.
    log_init("test", SYSLOG_LEVEL_INFO, SYSLOG_FACILITY_AUTH, 1);
    const std::string root = "/";
    struct passwd pw = account(uid, root);
    check_nologin(&pw);
    _exit(0);
}

TEST(Nologin, RefusesEveryoneButRootWithItsText) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    struct Case {
        uid_t uid;
        int status;
        const char* stderr_text;
    };
    // The texts are regular expressions searched for in the child's stderr. "^$" therefore asks
    // for no output at all, so root must pass without even being shown the message.
    const Case cases[] = {
        {61010, 254,
         "User msguser not allowed because /etc/nologin exists\r\nSystem maintenance until noon.\n"},
        {0, 0, "^$"},
    };
    for (const auto& c : cases) {
        std::string dir = make_temp_dir();
        std::string upper = dir + "/upper";
        mkdir(upper.c_str(), 0755);
        EXPECT_EXIT(nologin_child(upper, c.uid), ::testing::ExitedWithCode(c.status), c.stderr_text);
        system(("rm -rf " + dir).c_str());
    }
    // Without the file nobody is refused.
    if (access("/etc/nologin", F_OK) != 0) {
        const std::string root = "/";
        struct passwd pw = account(61010, root);
        // Runs in the test process itself: a refusal would end the whole program, so returning
        // from the call is the check.
        check_nologin(&pw);
    }
}

[[noreturn]] void motd_child(const std::string& upper, int print_motd) {
    std::string text;
    // Twenty lines, 1370 bytes in all, so a copy that stopped after the first line would be
    // noticed.
    for (int i = 0; i < 20; i++)
        text += "Message of the day, line " + std::to_string(i) + " " + std::string(40, '.') + "\n";
    FILE* f = fopen((upper + "/motd").c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
    overlay("/etc", upper);
    // The options are global, but this is the child's copy, so the setting does not carry over to
    // other tests.
    options.print_motd = print_motd;
    Capture out(STDOUT_FILENO);
    do_motd();
    std::string got = out.finish();
    require(got == (print_motd ? text : ""), "motd printed: [" + got + "]");
    _exit(0);
}

TEST(Motd, IsCopiedToStdoutWhenPrintMotdIsOn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    for (int on : {1, 0}) {
        std::string dir = make_temp_dir();
        std::string upper = dir + "/upper";
        mkdir(upper.c_str(), 0755);
        EXPECT_EXIT(motd_child(upper, on), ::testing::ExitedWithCode(0), "");
        system(("rm -rf " + dir).c_str());
    }
}

TEST(LoginMessages, AreShownOnceAndQuietLoginsDependOnCommandAndHushlogin) {
    // The buffer is global, so anything appended by earlier code in this process is dropped first.
    buffer_clear(&loginmsg);
    const char text[] = "Last login: yesterday\r\nWarning: 3 days left\r\n";
    // The array size includes the final NUL, which is not part of the message.
    buffer_append(&loginmsg, text, sizeof(text) - 1);
    Capture out(STDOUT_FILENO);
    show_login_messages();
    // The second call must print nothing. The text appears once in the capture because the first
    // call empties the buffer.
    show_login_messages();
    EXPECT_EQ(out.finish(), text);
    EXPECT_EQ(buffer_len(&loginmsg), 0u);

    std::string home = make_temp_dir();
    struct passwd pw = account(61010, home);
    ServerSession s = {};
    s.account = &pw;
    EXPECT_EQ(check_quietlogin(&s, nullptr), 0);
    EXPECT_EQ(check_quietlogin(&s, "ls"), 1);
    // The file is empty: its existence is enough to make the login quiet, even without a command.
    write_file(home + "/.hushlogin", "");
    EXPECT_EQ(check_quietlogin(&s, nullptr), 1);
    system(("rm -rf " + home).c_str());
}

// ---- X11 data and the rc step ----

TEST(X11AuthData, OnlyAProtocolNameAndHexDigitsAreAccepted) {
    struct Case {
        std::string proto;
        std::string data;
        int valid;
    };
    // The newline rows matter because xauth reads its commands line by line: the text after the
    // newline in "abcd\nadd evil:0 . 00" would be a command of its own. 1024 digits is the longest
    // data accepted, and 1026 is tried next because 1025 would already fail for being odd.
    const Case cases[] = {
        {"MIT-MAGIC-COOKIE-1", "0123456789abcdefABCDEF0123456789", 1},
        {"XDM-AUTHORIZATION-1", "00", 1},
        {"a_b.c-d/e", "ff", 1},
        {"MIT-MAGIC-COOKIE-1", "abc", 0},  // odd number of digits
        {"MIT-MAGIC-COOKIE-1", "", 0},
        {"", "abcd", 0},
        {"MIT-MAGIC-COOKIE-1", "abcd\nadd evil:0 . 00", 0},
        {"MIT-MAGIC-COOKIE-1\nremove", "abcd", 0},
        {"MIT MAGIC", "abcd", 0},
        {"MIT-MAGIC-COOKIE-1", "abcg", 0},
        {"MIT-MAGIC-COOKIE-1", "ab cd", 0},
        {"MIT;id", "abcd", 0},
        {"MIT-MAGIC-COOKIE-1", std::string(1024, 'a'), 1},
        {"MIT-MAGIC-COOKIE-1", std::string(1026, 'a'), 0},
        {std::string(100, 'P'), "aa", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(x11_auth_data_valid(c.proto.c_str(), c.data.c_str()), c.valid) << c.proto << " " << c.data;
    // One character beyond the longest accepted name, which the last row of the table covers with
    // 100.
    EXPECT_EQ(x11_auth_data_valid(std::string(101, 'P').c_str(), "aa"), 0);
    EXPECT_EQ(x11_auth_data_valid(nullptr, "aa"), 0);
    EXPECT_EQ(x11_auth_data_valid("P", nullptr), 0);
}

// One combination of scripts, X11 state and options, with what each of the three programs should
// have read. An empty expected input means that the program ran and got nothing, unlike
// "<missing>".
struct RcCase {
    const char* name;
    bool user_rc;
    bool system_rc;
    bool x11;
    const char* cookie;
    int subsystem_kind;
    const char* force_command;
    int no_rc;
    std::string want_user_rc;    // the user's script's input; "<missing>": it did not run
    std::string want_system_rc;  // the same for the system's script
    std::string want_xauth;      // xauth's input; "<missing>": not started
};

// In a death-test child: the system rc directory is a tmpfs of its own.
[[noreturn]] void rc_child(const std::string& dir, const RcCase& c) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        _exit(3);
    // The mount point has to exist; if it does already, the failure is ignored. The tmpfs then
    // hides the directory's real contents, so a velkrc exists only if this row writes one.
    mkdir(VELK_SYSCONFDIR, 0755);
    require(mount("none", VELK_SYSCONFDIR, "tmpfs", 0, "mode=0755") == 0, "tmpfs");
    std::string home = dir + "/home";
    mkdir(home.c_str(), 0755);
    mkdir((home + "/.velk").c_str(), 0755);
    // Neither the session record nor the shell argument names the home directory, so the user's
    // .velk/rc is found through the current directory.
    require(chdir(home.c_str()) == 0, "chdir");
    // The script copies its standard input to a file, which shows both that it ran and what it was
    // given.
    if (c.user_rc) write_file(home + "/.velk/rc", "cat > " + dir + "/user_rc.in\n");
    if (c.system_rc) write_file(std::string(VELK_SYSCONFDIR) + "/velkrc", "cat > " + dir + "/system_rc.in\n");
    std::string xauth = dir + "/xauth";
    write_file(xauth, "#!/bin/sh\n[ \"$1 $2\" = \"-q -\" ] || exit 1\ncat > " + dir + "/xauth.in\n", 0755);

    initialize_server_options(&options);
    options.xauth_location = xstrdup(xauth.c_str());
    options.force_command = c.force_command != nullptr ? xstrdup(c.force_command) : nullptr;
    no_user_rc = c.no_rc;
    ServerSession s = {};
    if (c.x11) {
        s.display = const_cast<char*>("localhost:10.0");
        // Differs from display on purpose: the commands for xauth must name this one, as the
        // expected input shows.
        s.x11_auth_display = const_cast<char*>("unix:10.0");
        s.x11_auth_proto = const_cast<char*>("MIT-MAGIC-COOKIE-1");
        s.x11_auth_data = const_cast<char*>(c.cookie);
    }
    s.subsystem_kind = c.subsystem_kind;
    // The result files are read as soon as this returns, so the call has to wait until the script
    // or xauth has finished.
    run_rc_files(&s, "/bin/sh");

    require(read_file(dir + "/user_rc.in") == c.want_user_rc,
            "user rc input: " + read_file(dir + "/user_rc.in"));
    require(read_file(dir + "/system_rc.in") == c.want_system_rc,
            "system rc input: " + read_file(dir + "/system_rc.in"));
    require(read_file(dir + "/xauth.in") == c.want_xauth, "xauth input: " + read_file(dir + "/xauth.in"));
    _exit(0);
}

// At most one of the three runs, and the rows switch off the earlier choices in turn. With
// no-user-rc set and no system script, for example, the user's script is present but xauth gets
// the cookie.
TEST(RcFiles, TheUsersScriptElseTheSystemsElseXauthGetsTheCookie) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const std::string none = "<missing>";
    // A script gets the bare protocol name and cookie on one line, while xauth gets commands: the
    // old entry for the display is removed before the new one is added.
    const std::string line = "MIT-MAGIC-COOKIE-1 00ff\n";
    const std::string xauth_input = "remove unix:10.0\nadd unix:10.0 MIT-MAGIC-COOKIE-1 00ff\n";
    // An unacceptable cookie is withheld, but the user's script still runs, with empty input.
    // xauth has nothing else to do and is not started.
    const char* bad = "00ff\nadd evil:0 . 00";
    const RcCase cases[] = {
        {"only the user's script runs and gets the cookie", true, true, true, "00ff", 0, nullptr, 0, line,
         none, none},
        {"the user's script without X11 gets no input", true, false, false, nullptr, 0, nullptr, 0, "", none,
         none},
        {"a subsystem skips the user's script", true, true, true, "00ff", 1, nullptr, 0, none, line, none},
        {"a forced command skips the user's script", true, true, true, "00ff", 0, "true", 0, none, line,
         none},
        {"no-user-rc skips the user's script", true, false, true, "00ff", 0, nullptr, 1, none, none,
         xauth_input},
        {"xauth when no script exists", false, false, true, "00ff", 0, nullptr, 0, none, none, xauth_input},
        {"no X11: nothing runs", false, false, false, nullptr, 0, nullptr, 0, none, none, none},
        {"a cookie with a newline reaches no script", true, false, true, bad, 0, nullptr, 0, "", none, none},
        {"a cookie with a newline never starts xauth", false, false, true, bad, 0, nullptr, 0, none, none,
         none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = make_temp_dir();
        // The empty pattern accepts whatever is on stderr, so the exit status alone decides: 0 is
        // reached only after all three comparisons have held.
        EXPECT_EXIT(rc_child(dir, c), ::testing::ExitedWithCode(0), "");
        system(("rm -rf " + dir).c_str());
    }
}

}  // namespace
}  // namespace velk
