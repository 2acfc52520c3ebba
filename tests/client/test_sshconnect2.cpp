/*
 * Runs the client's user authentication against a scripted server and compares the requests sent,
 * the prompts shown, the log and the exit status. The first tests call the method table, the
 * enabled list and the preference walk directly. The others use UserAuthTest, or the peer itself
 * where the service exchange is under test; its run() does that exchange and then hands the
 * connection to the test's own server script. Prompts are answered by a shell script in a
 * temporary directory, which reads answers and appends to prompts and count. The global options
 * and the authentication state of the process are shared, so tests reset them for a fresh start.
 */
#include "client/sshconnect2.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "client/clientstate.h"
#include "client/readconf.h"
#include "protocol/ssh2.h"
#include "support/xmalloc.h"
#include "tests/client/options_reset.h"
#include "tests/client/scripted_peer.h"

namespace velk {
namespace {

// Prompt answers of the askpass program: one line each, "<EOF>" fails the prompt.
const char* const ASKPASS_SCRIPT =
    "#!/bin/sh\n"
    "d=$(dirname \"$0\")\n"
    "printf '%s\\0' \"$1\" >> \"$d/prompts\"\n"
    "echo x >> \"$d/count\"\n"
    "n=$(wc -l < \"$d/count\")\n"
    "a=$(sed -n \"${n}p\" \"$d/answers\")\n"
    "[ \"$a\" = \"<EOF>\" ] && exit 1\n"
    "printf '%s\\n' \"$a\"\n";

// One decoded SSH2_MSG_USERAUTH_REQUEST. The rest member keeps the method's own bytes undecoded,
// so a test can compare them with a body it builds by hand.
struct AuthRequest {
    std::string user, service, method, rest;
};

// Gives each test a directory of its own, default options and a cleared authentication state. A
// test sets options and answers first, then calls run(), and looks at requests and prompts()
// afterwards; what the server script records stays readable once run() has returned.
class UserAuthTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Resetting comes before filling, so that the defaults replace whatever an earlier test
        // left in the global options.
        reset_options(&options);
        fill_default_options(&options);
        userauth2_reset_process_state();
        // mkdtemp writes the final name over the X characters, so the template has to be a
        // writable array and not a string literal.
        char tmpl[] = "/tmp/velk-auth-XXXXXX";
        dir_ = mkdtemp(tmpl);
        askpass_ = dir_ + "/askpass";
        write(askpass_, ASKPASS_SCRIPT);
        // The script is run as a program and needs the owner's execute bit, which a file created
        // by fopen does not have.
        chmod(askpass_.c_str(), 0700);
        // With an answers file that has no lines sed prints nothing, so a prompt the test did not
        // plan for gets an empty answer.
        answers({});
    }
    void TearDown() override {
        // The prompts and count files exist only if the script ran, so failures of unlink are
        // ignored. rmdir removes nothing but an empty directory, so a new file of the fixture has
        // to be added to this list.
        for (const char* f : {"/askpass", "/answers", "/prompts", "/count"}) unlink((dir_ + f).c_str());
        rmdir(dir_.c_str());
        reset_options(&options);
        userauth2_reset_process_state();
    }

    // The assertion returns from this helper alone, not from the test that called it, though the
    // failure is recorded. An existing file is truncated, so a second call replaces the text.
    static void write(const std::string& path, const std::string& text) {
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
    }
    // Line n answers prompt n, where n is the number of lines in the count file. A test that runs
    // several cases with their own answers must also remove count, or the numbering goes on from
    // the case before.
    void answers(const std::vector<std::string>& lines) {
        std::string text;
        for (const auto& l : lines) text += l + "\n";
        write(dir_ + "/answers", text);
    }
    std::vector<std::string> prompts() const {
        std::string all = read_file(dir_ + "/prompts");
        std::vector<std::string> r;
        // Each entry ends at its NUL, so newlines inside a prompt are kept. For the prompts "Code:
        // " and "PIN: " the NULs are at 6 and 12, and the second search starts at 7. Text after
        // the last NUL is left out.
        size_t start = 0;
        for (size_t nul; (nul = all.find('\0', start)) != std::string::npos; start = nul + 1)
            r.push_back(all.substr(start, nul - start));
        return r;
    }

    // The client authenticates as alice to host h; the server script runs
    // after the service request was accepted.
    ClientOutcome run(const std::function<void(Peer&)>& after_accept) {
        return run_against_peer(
            [] {
                // No host keys and no helper program, so host-based authentication has nothing to
                // sign with.
                HostbasedKeys sensitive{nullptr, 0, 0};
                char host[] = "h";
                velk_userauth2("me", "alice", host, &sensitive);
                // This marker reaches the log only if velk_userauth2 returns, which lets a test
                // tell a return from an exit inside the call.
                logit("userauth returned");
            },
            [&](Peer& peer) {
                std::string body;
                // On any other message the script ends here and after_accept does not run.
                if (peer.expect(SSH2_MSG_SERVICE_REQUEST, &body) != SSH2_MSG_SERVICE_REQUEST) return;
                service_request = body;
                peer.send(SSH2_MSG_SERVICE_ACCEPT, Body().str("ssh-userauth"));
                after_accept(peer);
            },
            {{"DISPLAY", ":0"}, {"VELK_ASKPASS", askpass_}});
    }

    // Next request; method "" when the client sent something else or ended.
    AuthRequest request(Peer& peer) {
        std::string body;
        AuthRequest r;
        // The early return gives empty strings and records nothing, so a loop can run until the
        // method is empty and requests holds real requests only.
        if (peer.read(&body) != SSH2_MSG_USERAUTH_REQUEST) return r;
        Body b(body);
        r.user = b.get_str();
        r.service = b.get_str();
        r.method = b.get_str();
        // bytes() gives what is left after the strings read so far, the part that differs between
        // methods.
        r.rest = b.bytes();
        requests.push_back(r);
        return r;
    }

    // The partial byte follows the list; 1 tells the client that its last method succeeded but
    // that another one is still required.
    static void fail(Peer& peer, const std::string& list, uint8_t partial = 0) {
        peer.send(SSH2_MSG_USERAUTH_FAILURE, Body().str(list).u8(partial));
    }
    static void succeed(Peer& peer) {
        peer.send(SSH2_MSG_USERAUTH_SUCCESS, std::string());
    }

    // Reduces the recorded requests to their method names in order of arrival, for comparison with
    // an expected sequence.
    std::vector<std::string> methods() const {
        std::vector<std::string> r;
        for (const auto& q : requests) r.push_back(q.method);
        return r;
    }

    std::string dir_, askpass_;
    std::string service_request;
    // Grows over several runs, so a test that compares the whole list for each case clears it
    // first.
    std::vector<AuthRequest> requests;
};

// Expected rest of a plain password request: a zero byte, meaning no password change, then the
// password with its four-byte length. For "pw1" that makes 1 + 4 + 3 = 8 bytes.
std::string password_body(const std::string& password) {
    return Body().u8(0).str(password).bytes();
}

std::string repeat(const std::string& s, size_t n) {
    std::string r;
    for (size_t i = 0; i < n; i++) r += s;
    return r;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

// ---- Table, lookup and the enabled list ----

TEST(AuthMethodTable, OrderSentinelAndLookup) {
    std::vector<std::string> names;
    std::set<std::string> unique;
    // Declared outside the loop, because m is still needed afterwards: it then points at the
    // sentinel, the entry with a null name.
    const ClientAuthMethod* m = authmethods;
    for (; m->name != nullptr; m++) {
        names.push_back(m->name);
        unique.insert(m->name);
        EXPECT_NE(m->userauth, nullptr) << m->name;
        // Comparing pointers instead of names shows that the lookup finds this very entry; if a
        // name were in the table twice, one of the two would fail here.
        EXPECT_EQ(authmethod_lookup(m->name), m);
    }
    EXPECT_EQ(m->userauth, nullptr);
    EXPECT_EQ(names, (std::vector<std::string>{"gssapi-with-mic", "hostbased", "publickey",
                                               "keyboard-interactive", "password", "none"}));
    EXPECT_EQ(unique.size(), names.size());
    // The lookup is exact in case, and an empty or null name gives null and not the sentinel.
    EXPECT_EQ(authmethod_lookup("Password"), nullptr);
    EXPECT_EQ(authmethod_lookup(""), nullptr);
    EXPECT_EQ(authmethod_lookup(nullptr), nullptr);
    // "none" is never chosen by the walk.
    EXPECT_EQ(authmethod_is_enabled(authmethod_lookup("none")), 0);
    EXPECT_EQ(authmethod_is_enabled(nullptr), 0);
}

// The list keeps the table's order in each case and leaves out none. Batch mode removes the two
// methods that prompt, so of publickey,keyboard-interactive,password just publickey remains.
TEST(AuthMethodTable, EnabledMethods) {
    struct Case {
        std::function<void(ClientConfig*)> set;
        const char* expected;
    } cases[] = {
        {[](ClientConfig*) {}, "publickey,keyboard-interactive,password"},
        {[](ClientConfig* o) { o->batchmode = 1; }, "publickey"},
        {[](ClientConfig* o) { o->gssapiauthentication = o->hostbasedauthentication = 1; },
         "gssapi-with-mic,hostbased,publickey,keyboard-interactive,password"},
        {[](ClientConfig* o) { o->pubkeyauthentication = o->passwordauthentication = 0; },
         "keyboard-interactive"},
        {[](ClientConfig* o) {
             o->pubkeyauthentication = o->passwordauthentication = o->kbdinteractiveauthentication = 0;
         },
         ""},
    };
    for (const auto& c : cases) {
        reset_options(&options);
        fill_default_options(&options);
        c.set(&options);
        // The string belongs to the caller. With every method off it is an empty string and not
        // null, which EXPECT_STREQ would tell apart.
        char* list = enabled_auth_methods();
        EXPECT_STREQ(list, c.expected);
        xfree(list);
    }
    reset_options(&options);
}

// ---- The preference walk ----

struct WalkStep {
    const char* server_list;  // null: none given
    // Runs on the options just before the step's call; its changes last for the later steps of the
    // same case.
    std::function<void(ClientConfig*)> before;
    const char* expected;  // "" when no method is left
};

// The set function adjusts fresh options once. The steps then share one walk, so a result can
// depend on the steps before it.
struct WalkCase {
    const char* name;
    const char* preferred;  // null: the enabled methods
    std::function<void(ClientConfig*)> set;
    std::vector<WalkStep> steps;
};

// In the first case the preference list is publickey,keyboard-interactive,password. The server
// names password first, yet publickey wins. Once publickey is disabled the walk passes over
// keyboard-interactive, which the server did not name, and returns password. With password
// disabled too, nothing is left.
TEST(PreferenceWalk, Cases) {
    auto nop = [](ClientConfig*) {};
    auto no_pubkey = [](ClientConfig* o) { o->pubkeyauthentication = 0; };
    auto no_password = [](ClientConfig* o) { o->passwordauthentication = 0; };
    auto no_kbdint = [](ClientConfig* o) { o->kbdinteractiveauthentication = 0; };
    auto kbdint = [](ClientConfig* o) { o->kbdinteractiveauthentication = 1; };
    WalkCase cases[] = {
        {"the client's order governs; the same list repeats the method",
         nullptr,
         nop,
         {{"password,publickey", nop, "publickey"},
          {"password,publickey", nop, "publickey"},
          {"password,publickey", no_pubkey, "password"},
          {"password,publickey", nop, "password"},
          {"password,publickey", no_password, ""}}},
        {"a preference list of its own",
         "password,keyboard-interactive",
         nop,
         {{"keyboard-interactive,password", nop, "password"}}},
        {"only names the client does not know", nullptr, nop, {{"foo,bar", nop, ""}}},
        {"names the client does not prefer are never tried",
         "password",
         nop,
         {{"publickey,keyboard-interactive", nop, ""}}},
        {"no or an empty list means the preference list itself",
         "password",
         nop,
         {{"", nop, "password"}, {nullptr, nop, "password"}}},
        {"batch mode keeps the prompting methods out",
         "password,keyboard-interactive",
         [](ClientConfig* o) { o->batchmode = 1; },
         {{"password,keyboard-interactive", nop, ""}}},
        {"unknown preferred names are skipped", "foo,password", nop, {{"foo,password", nop, "password"}}},
        {"a new list starts over from the first preferred name",
         "keyboard-interactive,password",
         nop,
         {{"keyboard-interactive,password", nop, "keyboard-interactive"},
          {"keyboard-interactive,password", no_kbdint, "password"},
          {"password,keyboard-interactive", kbdint, "keyboard-interactive"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_options(&options);
        fill_default_options(&options);
        // The walk remembers the last server list and its position between calls, so a case must
        // not begin with those of the case before.
        userauth2_reset_process_state();
        // This has to run before the preference list is made, since enabled_auth_methods builds
        // its result from the options changed here.
        c.set(&options);
        options.preferredauthentications =
            c.preferred != nullptr ? xstrdup(c.preferred) : enabled_auth_methods();
        for (const auto& step : c.steps) {
            step.before(&options);
            // A repeated list stays with the current method for as long as that is enabled. In the
            // last case the changed list sends the walk back to the start, where
            // keyboard-interactive, enabled again, is found ahead of password.
            const ClientAuthMethod* m = next_auth_method(step.server_list);
            EXPECT_STREQ(m != nullptr ? m->name : "", step.expected)
                << (step.server_list ? step.server_list : "NULL");
        }
    }
    reset_options(&options);
    userauth2_reset_process_state();
}

// ---- Against a scripted server ----

TEST_F(UserAuthTest, NoneAccepted) {
    // The client opens with method none, which carries no data of its own. A server that accepts
    // it ends the authentication before any prompt is needed.
    ClientOutcome out = run([&](Peer& peer) {
        request(peer);
        succeed(peer);
    });
    EXPECT_EQ(out.status, 0) << out.log;
    EXPECT_EQ(service_request, Body().str("ssh-userauth").bytes());
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].user, "alice");
    EXPECT_EQ(requests[0].service, "ssh-connection");
    EXPECT_EQ(requests[0].method, "none");
    EXPECT_EQ(requests[0].rest, "");
    for (const char* line :
         {"VELK2_MSG_SERVICE_REQUEST sent\n", "service_accept: ssh-userauth\n",
          "VELK2_MSG_SERVICE_ACCEPT received\n", "Authentication succeeded (none).\n", "userauth returned\n"})
        EXPECT_NE(out.log.find(line), std::string::npos) << line << out.log;
    EXPECT_TRUE(prompts().empty());
}

// Replies to the service request itself. Type 51 is SSH2_MSG_USERAUTH_FAILURE, no valid answer at
// this point, and it ends the client. An accept with an empty body is logged and tolerated; one
// with three bytes after the service name is not.
TEST_F(UserAuthTest, ServiceAccept) {
    struct Case {
        int type;
        std::string body;
        int status;
        const char* line;
    } cases[] = {
        {SSH2_MSG_USERAUTH_FAILURE, Body().str("x").bytes(), 255, "Server denied authentication request: 51"},
        {SSH2_MSG_SERVICE_ACCEPT, "", 0, "buggy server: service_accept w/o service"},
        {SSH2_MSG_SERVICE_ACCEPT, Body().str("ssh-userauth").raw("abc").bytes(), 255,
         "Packet integrity error (3 bytes remaining) at velkconnect2:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // run() sends a correct accept by itself, so this test talks to the peer directly in order
        // to choose the reply.
        ClientOutcome out = run_against_peer(
            [] {
                HostbasedKeys sensitive{nullptr, 0, 0};
                char host[] = "h";
                velk_userauth2("me", "alice", host, &sensitive);
            },
            [&](Peer& peer) {
                if (peer.expect(SSH2_MSG_SERVICE_REQUEST, nullptr) == -1) return;
                peer.send(c.type, c.body);
                std::string body;
                // Only the tolerated case gets as far as a request, and accepting it gives the
                // status 0 of the table.
                if (peer.read(&body) == SSH2_MSG_USERAUTH_REQUEST) succeed(peer);
            });
        EXPECT_EQ(out.status, c.status) << out.log;
        EXPECT_NE(out.log.find(c.line), std::string::npos) << out.log;
    }
}

// Every attempt fails: which requests the client makes before it gives up.
TEST_F(UserAuthTest, AttemptsUntilPermissionDenied) {
    // In the first case the server names publickey too, but the test configures no identity, so no
    // request for it is expected. Password is tried up to numberofpasswordprompts times, while a
    // keyboard-interactive request that fails without a question is not repeated.
    struct Case {
        const char* name;
        std::function<void(ClientConfig*)> set;
        std::string server_list;
        std::vector<std::string> expected;
    } cases[] = {
        {"three passwords by default",
         [](ClientConfig*) {},
         "publickey,password",
         {"none", "password", "password", "password"}},
        {"one prompt",
         [](ClientConfig* o) { o->numberofpasswordprompts = 1; },
         "password",
         {"none", "password"}},
        {"no prompts",
         [](ClientConfig* o) { o->numberofpasswordprompts = 0; },
         "keyboard-interactive,password",
         {"none"}},
        {"batch mode", [](ClientConfig* o) { o->batchmode = 1; }, "keyboard-interactive,password", {"none"}},
        {"the next method after the third password",
         [](ClientConfig* o) { o->preferredauthentications = xstrdup("password,keyboard-interactive"); },
         "keyboard-interactive,password",
         {"none", "password", "password", "password", "keyboard-interactive"}},
        {"a silent keyboard-interactive server is asked once",
         [](ClientConfig*) {},
         "keyboard-interactive",
         {"none", "keyboard-interactive"}},
        {"challenge-response switches keyboard-interactive on",
         [](ClientConfig* o) {
             // With this option off, challengeresponseauthentication alone must still enable the
             // method. The next case turns both off and the request disappears.
             o->kbdinteractiveauthentication = 0;
             o->challengeresponseauthentication = 1;
         },
         "keyboard-interactive",
         {"none", "keyboard-interactive"}},
        {"keyboard-interactive off",
         [](ClientConfig* o) {
             o->kbdinteractiveauthentication = 0;
             o->challengeresponseauthentication = 0;
         },
         "keyboard-interactive",
         {"none"}},
        {"unknown methods only", [](ClientConfig*) {}, "foo,bar", {"none"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_options(&options);
        fill_default_options(&options);
        userauth2_reset_process_state();
        c.set(&options);
        requests.clear();
        // Four answers for at most three attempts: a fourth attempt would show up with pw4 and not
        // as an empty password.
        answers({"pw1", "pw2", "pw3", "pw4"});
        unlink((dir_ + "/count").c_str());
        unlink((dir_ + "/prompts").c_str());
        // Each request gets a failure with the same list, so the client goes on through its
        // preferences. The loop ends when no further request comes.
        ClientOutcome out = run([&](Peer& peer) {
            while (!request(peer).method.empty()) fail(peer, c.server_list);
        });
        EXPECT_EQ(out.status, 255);
        EXPECT_NE(out.log.find("Permission denied (" + c.server_list + ").\n"), std::string::npos) << out.log;
        EXPECT_EQ(methods(), c.expected);
        size_t passwords = 0;
        for (const auto& r : requests) {
            if (r.method == "password") {
                passwords++;
                // The nth password request must carry the nth answer, which shows that each
                // attempt asked anew.
                EXPECT_EQ(r.rest, password_body("pw" + std::to_string(passwords)));
            }
            if (r.method == "keyboard-interactive") {
                // Two empty strings: the language, and the device list, which is not set here.
                EXPECT_EQ(r.rest, Body().str("").str("").bytes());
            }
        }
        EXPECT_EQ(prompts(), std::vector<std::string>(passwords, "alice@h's password: "));
        // The message comes before each attempt except the first, so three passwords give two. The
        // test for zero keeps passwords - 1 from wrapping around, as size_t is unsigned.
        EXPECT_EQ(count(out.log, "Permission denied, please try again."), passwords > 0 ? passwords - 1 : 0);
    }
}

TEST_F(UserAuthTest, PasswordAcceptedSecondTime) {
    // The alias takes the place of the host name h in the password prompt.
    options.hostkeyalias = xstrdup("alias");
    answers({"wrong", "right"});
    ClientOutcome out = run([&](Peer& peer) {
        request(peer);
        fail(peer, "password");
        request(peer);
        fail(peer, "password");
        // Success is sent only for the second answer; with any other password the status check
        // below would not pass.
        if (request(peer).rest == password_body("right")) succeed(peer);
    });
    EXPECT_EQ(out.status, 0) << out.log;
    EXPECT_EQ(methods(), (std::vector<std::string>{"none", "password", "password"}));
    EXPECT_EQ(prompts(), (std::vector<std::string>{"alice@alias's password: ", "alice@alias's password: "}));
    EXPECT_NE(out.log.find("Authentication succeeded (password).\n"), std::string::npos);
    EXPECT_EQ(count(out.log, "Permission denied, please try again."), 1u);
}

// The server refuses none and answers the first password with a change request. The client then
// asks for the old password once and for the new one twice, and repeats the last two questions
// after a mismatch. The body of a change starts with 1 and holds the old and the new password.
TEST_F(UserAuthTest, PasswordChangeRequest) {
    const std::vector<std::string> change_prompts = {
        "alice@h's password: ", "Enter alice@h's old password: ", "Enter alice@h's new password: ",
        "Retype alice@h's new password: "};
    struct Case {
        const char* name;
        std::vector<std::string> answers;
        std::vector<std::string> prompts;  // after the first password prompt
        std::string second_request;        // after the change request
        size_t mismatches;
    } cases[] = {
        {"matching retype",
         {"expired", "old", "new", "new"},
         {change_prompts[1], change_prompts[2], change_prompts[3]},
         Body().u8(1).str("old").str("new").bytes(),
         0},
        {"a mismatch first",
         {"expired", "old", "new1", "typo", "new2", "new2"},
         {change_prompts[1], change_prompts[2], change_prompts[3], change_prompts[2], change_prompts[3]},
         Body().u8(1).str("old").str("new2").bytes(),
         1},
        // Giving up sends nothing for the change; the client goes on as after
        // a failure, here with the next password attempt.
        {"end of input at the new password",
         {"expired", "old", "<EOF>", "again"},
         {change_prompts[1], change_prompts[2], change_prompts[0]},
         password_body("again"),
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        userauth2_reset_process_state();
        requests.clear();
        answers(c.answers);
        unlink((dir_ + "/count").c_str());
        unlink((dir_ + "/prompts").c_str());
        ClientOutcome out = run([&](Peer& peer) {
            // Three requests are read: none, the expired password, and then either the change or,
            // after the user gave up, another plain password. The last one is accepted whatever it
            // holds and is examined after the run.
            request(peer);
            fail(peer, "password");
            request(peer);
            peer.send(SSH2_MSG_USERAUTH_PASSWD_CHANGEREQ, Body().str("Your password has expired.").str(""));
            request(peer);
            succeed(peer);
        });
        EXPECT_EQ(out.status, 0) << out.log;
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_EQ(requests[1].rest, password_body("expired"));
        EXPECT_EQ(requests[2].method, "password");
        EXPECT_EQ(requests[2].rest, c.second_request);
        // The first password prompt is common to the cases, so the table leaves it out and it is
        // put in front here.
        std::vector<std::string> expected = {change_prompts[0]};
        expected.insert(expected.end(), c.prompts.begin(), c.prompts.end());
        EXPECT_EQ(prompts(), expected);
        EXPECT_NE(out.log.find("\nYour password has expired.\n"), std::string::npos) << out.log;
        EXPECT_EQ(count(out.log, "Mismatch; try again, EOF to quit."), c.mismatches);
    }
}

// One round with three prompts and one with none. Prompts reach the askpass program after control
// bytes were made visible, so the byte 0x1b is recorded as \033 and 0x7f as \177.
TEST_F(UserAuthTest, KeyboardInteractivePromptsAreMadeVisible) {
    options.kbdinteractivedevices = xstrdup("pam,bsdauth");
    answers({"123456", "secret", "third"});
    std::vector<std::string> responses;
    ClientOutcome out = run([&](Peer& peer) {
        request(peer);
        fail(peer, "keyboard-interactive");
        request(peer);
        // Name, instruction, language and the number of prompts, then a text and an echo byte for
        // each. The third text is built with its length of 20, because a string made from the bare
        // literal would stop at the embedded NUL.
        peer.send(SSH2_MSG_USERAUTH_INFO_REQUEST, Body()
                                                      .str("Login")
                                                      .str("Answer these")
                                                      .str("")
                                                      .u32(3)
                                                      .str("Code: ")
                                                      .u8(1)
                                                      .str("PIN\x1b[2J\x7f: ")
                                                      .u8(0)
                                                      .str(std::string("tab\tnl\nbs\\ nul\0after", 20))
                                                      .u8(0));
        std::string body;
        if (peer.read(&body) != SSH2_MSG_USERAUTH_INFO_RESPONSE) return;
        responses.push_back(body);
        // A request without prompts gets only the count.
        peer.send(SSH2_MSG_USERAUTH_INFO_REQUEST, Body().str("").str("").str("").u32(0));
        if (peer.read(&body) != SSH2_MSG_USERAUTH_INFO_RESPONSE) return;
        responses.push_back(body);
        succeed(peer);
    });
    EXPECT_EQ(out.status, 0) << out.log;
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "keyboard-interactive");
    EXPECT_EQ(requests[1].rest, Body().str("").str("pam,bsdauth").bytes());
    ASSERT_EQ(responses.size(), 2u);
    // The answers go back in the order of the prompts, with their count in front.
    EXPECT_EQ(responses[0], Body().u32(3).str("123456").str("secret").str("third").bytes());
    EXPECT_EQ(responses[1], Body().u32(0).bytes());
    // Escape and bell become octal escapes; tab and newline pass; a NUL ends the text.
    EXPECT_EQ(prompts(), (std::vector<std::string>{"Code: ", "PIN\\033[2J\\177: ", "tab\tnl\nbs\\ nul"}));
    EXPECT_NE(out.log.find("\nLogin\nAnswer these\n"), std::string::npos) << out.log;
    EXPECT_NE(out.log.find("input_userauth_info_req: num_prompts 3\n"), std::string::npos);
    EXPECT_NE(out.log.find("Authentication succeeded (keyboard-interactive).\n"), std::string::npos);
}

// At first the server names password alone, so the walk takes the second preference. The partial
// failure then names both methods, and the client returns to its first preference,
// keyboard-interactive.
TEST_F(UserAuthTest, PartialSuccessStartsTheWalkAgain) {
    options.preferredauthentications = xstrdup("keyboard-interactive,password");
    answers({"pw", "code"});
    ClientOutcome out = run([&](Peer& peer) {
        request(peer);
        fail(peer, "password");
        request(peer);
        fail(peer, "keyboard-interactive,password", 1);
        request(peer);
        peer.send(SSH2_MSG_USERAUTH_INFO_REQUEST, Body().str("").str("").str("").u32(1).str("Code: ").u8(0));
        std::string body;
        if (peer.read(&body) == SSH2_MSG_USERAUTH_INFO_RESPONSE) succeed(peer);
    });
    EXPECT_EQ(out.status, 0) << out.log;
    EXPECT_EQ(methods(), (std::vector<std::string>{"none", "password", "keyboard-interactive"}));
    EXPECT_NE(out.log.find("Authenticated with partial success.\n"), std::string::npos);
    EXPECT_NE(out.log.find("Authentications that can continue: keyboard-interactive,password\n"),
              std::string::npos);
}

// Messages that must end the client before velk_userauth2 returns. The meaning of type 60 depends
// on the method in progress, so it is a bad message while only none was sent. Type 61 is a
// client's reply and is refused from a server even with password in progress.
TEST_F(UserAuthTest, WrongMessages) {
    struct Case {
        const char* name;
        std::function<void(Peer&)> send;
        const char* line;
    } cases[] = {
        {"a connection message", [](Peer& p) { p.send(SSH2_MSG_CHANNEL_OPEN, Body().str("session")); },
         "input_userauth_error: bad message during authentication: type 90"},
        {"a method reply while only \"none\" was sent", [](Peer& p) { p.send(60, Body().str("x")); },
         "input_userauth_error: bad message during authentication: type 60"},
        {"a reply of no running method",
         [](Peer& p) {
             fail(p, "password");
             std::string body;
             // Waits for the client's request, so that the password method is in progress when the
             // wrong reply arrives.
             p.read(&body);
             p.send(SSH2_MSG_USERAUTH_INFO_RESPONSE, Body().u32(0));
         },
         "Disconnecting: protocol error: rcvd type 61"},
        {"a failure with trailing bytes",
         [](Peer& p) { p.send(SSH2_MSG_USERAUTH_FAILURE, Body().str("password").u8(0).u8(7)); },
         "Packet integrity error (1 bytes remaining) at velkconnect2:"},
        {"an information request with trailing bytes",
         [](Peer& p) {
             fail(p, "keyboard-interactive");
             std::string body;
             p.read(&body);
             p.send(SSH2_MSG_USERAUTH_INFO_REQUEST, Body().str("").str("").str("").u32(0).u8(1).u8(2));
         },
         "Packet integrity error (2 bytes remaining) at velkconnect2:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        userauth2_reset_process_state();
        // The answers file has no lines here, so a prompt gets an empty password whatever number
        // count has reached.
        ClientOutcome out = run([&](Peer& peer) {
            request(peer);
            c.send(peer);
            // Reading on until -1 keeps the peer there until the client has ended, so the status
            // comes from the message under test and not from a lost connection.
            std::string body;
            while (peer.read(&body) != -1) continue;
        });
        EXPECT_EQ(out.status, 255);
        EXPECT_NE(out.log.find(c.line), std::string::npos) << out.log;
        EXPECT_EQ(out.log.find("userauth returned"), std::string::npos);
    }
}

// The shown text is compared exactly, apart from the log. Control bytes become a backslash and
// three octal digits, while tab, newline and backslash pass unchanged. 70000 bytes of 0x01 would
// grow to 280000 characters; the limit of 262144 leaves 65536 whole escapes, and 100000 plain
// characters stay below it.
TEST_F(UserAuthTest, Banner) {
    // The literal with control bytes is split after \x01, because a hex escape takes in all hex
    // digits that follow and the letter b is one.
    struct Case {
        const char* name;
        std::string text;
        LogLevel level;
        std::string shown;
    } cases[] = {
        {"plain", "Welcome\n", SYSLOG_LEVEL_INFO, "Welcome\n"},
        {"control bytes",
         "a\x01"
         "b\x1b[31m\tc\\d\n",
         SYSLOG_LEVEL_VERBOSE, "a\\001b\\033[31m\tc\\d\n"},
        {"a NUL ends the text", std::string("ab\0cd", 5), SYSLOG_LEVEL_INFO, "ab"},
        {"100000 bytes whole", std::string(100000, 'x'), SYSLOG_LEVEL_INFO, std::string(100000, 'x')},
        // The shown text is cut at 4 * 65536 characters.
        {"70000 control bytes cut", std::string(70000, '\x01'), SYSLOG_LEVEL_INFO, repeat("\\001", 65536)},
        {"quiet", "Welcome\n", SYSLOG_LEVEL_QUIET, ""},
        {"errors only", "Welcome\n", SYSLOG_LEVEL_ERROR, ""},
        {"empty", "", SYSLOG_LEVEL_INFO, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        options.loglevel = c.level;
        ClientOutcome out = run([&](Peer& peer) {
            request(peer);
            // The banner comes between the request and its answer, so the client has to handle it
            // and go on waiting for the result.
            peer.send(SSH2_MSG_USERAUTH_BANNER, Body().str(c.text).str("en"));
            succeed(peer);
        });
        EXPECT_EQ(out.status, 0) << out.log;
        EXPECT_EQ(out.err, c.shown);
    }
}

}  // namespace
}  // namespace velk
